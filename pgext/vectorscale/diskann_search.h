/*
 * diskann_search.h
 *    Best-first search over the graph pages, shared by scans and inserts.
 */
#ifndef DISKANN_SEARCH_H
#define DISKANN_SEARCH_H

#include "diskann.h"

/* A node met by the search. */
typedef struct DiskannSearchNode
{
	ItemPointerData itid;		/* where the node lives */
	ItemPointerData heaptid;
	uint8		flags;			/* node flags when it was scored */
	bool		expanded;
	bool		rescored;
	float		approx;			/* distance used to steer the search */
	float		err;			/* how far the exact distance may be off approx */
	double		exact;			/* exact distance (plain layout), else NaN */
	BlockNumber vec_block;		/* exact vector (memory_optimized) */
	uint32		vec_offset;
	int32		nbr_start;		/* its neighbour list in nbrs, or -1 */
	uint16		nnbrs;
} DiskannSearchNode;

struct DiskannVisited;

typedef struct DiskannSearch
{
	Relation	index;
	const DiskannMeta *meta;
	int			dim;
	const float4 *query;		/* as given (plain distances use it) */
	double		query_norm_sq;
	float4	   *unit_query;
	DiskannCodeQuery cq;		/* memory_optimized only */
	bool		coded;			/* approx comes from codes */
	bool		sweep_only;		/* nodes come from reading every page once:
								 * no duplicates to catch, no walk to steer */
	bool		collect_only;	/* nodes added are kept (once each) but not
								 * walked from: pages read whole */
	bool		whole_pages;	/* a page read for one node scores all of its nodes */
	int			max_fanout;		/* neighbours followed per node from each end
								 * of its list, 0 for all */

	DiskannSearchNode *nodes;	/* everything met so far */
	int			nnodes;
	int			capacity;
	struct DiskannVisited *visited;	/* index TID -> position in nodes */

	ItemPointerData *nbrs;		/* neighbour lists of the walk's nodes, copied
								 * when they were scored */
	int64		nnbrs_used;
	int64		nbrs_capacity;

	int		   *frontier;		/* min-heap (by approx) of unexpanded nodes */
	int			nfrontier;
	float	   *best;			/* max-heap of the list_size best approx */
	int			nbest;
	int			list_size;

	BlockNumber nblocks;		/* index size when last looked */
	int64		pages_read;
	int64		expansions;
} DiskannSearch;

extern void diskann_search_init(DiskannSearch *s, Relation index, const DiskannMeta *meta,
								const float4 *query, int dim);
extern void diskann_search_start(DiskannSearch *s);
extern void diskann_search_converge(DiskannSearch *s, int list_size);
extern bool diskann_search_exhausted(DiskannSearch *s);
extern float diskann_search_threshold(DiskannSearch *s);
extern bool diskann_search_visited(DiskannSearch *s, ItemPointer itid);
extern int	diskann_search_add(DiskannSearch *s, ItemPointer itid, DiskannNode node);
extern double diskann_plain_distance(const DiskannSearch *s, DiskannNode node);

#endif							/* DISKANN_SEARCH_H */
