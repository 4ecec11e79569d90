/*
 * diskann.h
 *    Declarations of the diskann index access method.
 *
 * The index is a Vamana graph (DiskANN): every vector is a node with up to
 * num_neighbors out-edges, chosen by robust pruning so that a greedy walk
 * from the entry points reaches any vector's neighbourhood in a few hops.
 *
 * Layout of an index relation:
 *
 *   block 0      meta page: format version, vector width, graph parameters,
 *                entry point, node geometry, where the entry pages are and
 *                the mean of the unit vectors their sign codes are taken
 *                around
 *   block 1..n   node pages: fixed-size node slots, as many as fit a page,
 *                and (memory_optimized) vector pages: the rows' exact vectors
 *                as one byte stream, a vector continuing on the page its
 *                page links to, so the scan returns exact distances,
 *                and entry pages: a sample of nodes with sign codes, where
 *                searches start (diskann_entries.c), and partition pages:
 *                the groups of node pages the build wrote together, with
 *                centroids and radii (diskann_partitions.c)
 *
 * A node holds the heap TID, its squared norm, then either the vector itself
 * (plain) or a byte code of its unit vector with its scale and the norm of
 * the coding error and where its exact vector is (memory_optimized), then
 * its neighbour list as index TIDs.  Nodes never move: a neighbour is addressed by (block, offset).  Rows with a NULL or a
 * zero vector get a node outside the graph, so an ordered scan can still
 * return them (last).  Freed slots (vacuum) are reused by later inserts.
 */
#ifndef DISKANN_H
#define DISKANN_H

#include "postgres.h"

#include "access/amapi.h"
#include "access/generic_xlog.h"
#include "access/itup.h"
#include "access/reloptions.h"
#include "nodes/execnodes.h"
#include "nodes/pathnodes.h"
#include "storage/bufmgr.h"
#include "storage/itemptr.h"
#include "utils/relcache.h"

#include "vector.h"

/* Strategy numbers: the ordering operators the index can answer. */
#define DISKANN_COSINE_STRATEGY	1
#define DISKANN_NSTRATEGIES		1

#define DISKANN_METAPAGE_BLKNO	0
#define DISKANN_MAGIC			0x44414E4E	/* "DANN" */
#define DISKANN_VERSION			9

/* Page kinds, kept in the special space. */
#define DISKANN_PAGE_META		0x0001
#define DISKANN_PAGE_NODE		0x0002
#define DISKANN_PAGE_VECTOR		0x0004
#define DISKANN_PAGE_ENTRY		0x0008
#define DISKANN_PAGE_PART		0x0010
#define DISKANN_PAGE_ID			0xD1A5

typedef struct DiskannPageOpaqueData
{
	uint16		flags;			/* DISKANN_PAGE_* */
	uint16		page_id;		/* DISKANN_PAGE_ID, for page inspection tools */
	BlockNumber next;			/* vector pages: where the byte stream goes on;
								 * node pages: the partition they belong to,
								 * or invalid outside any */
} DiskannPageOpaqueData;

typedef DiskannPageOpaqueData *DiskannPageOpaque;

#define DiskannPageGetOpaque(page) \
	((DiskannPageOpaque) PageGetSpecialPointer(page))
#define DiskannPageIsMeta(page) \
	((DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_META) != 0)
/* a page holding nodes (false for a new, meta or vector page) */
#define DiskannPageIsNode(page) \
	(!PageIsNew(page) && (DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_NODE) != 0)

/* Storage layouts accepted by the storage_layout option. */
typedef enum DiskannStorageLayout
{
	DISKANN_LAYOUT_MEMORY_OPTIMIZED = 0,
	DISKANN_LAYOUT_PLAIN = 1
} DiskannStorageLayout;

typedef struct DiskannMetaPageData
{
	uint32		magic;
	uint32		version;
	uint32		dimensions;		/* 0 until the first vector is stored */
	uint32		num_neighbors;
	uint32		search_list_size;
	uint32		storage_layout; /* DiskannStorageLayout */
	uint32		node_size;		/* bytes of one node slot, 0 until dimensions known */
	BlockNumber entry_block;	/* graph entry point, invalid without a graph */
	OffsetNumber entry_offset;
	uint16		has_means;		/* means[] below is filled (memory_optimized) */
	uint64		graph_nodes;	/* nodes in the graph at the last build or vacuum */
	BlockNumber vec_tail;		/* vector page appended to last, or invalid */
	uint32		vec_tail_used;	/* bytes of it in use */
	BlockNumber entry_list;		/* first entry page (diskann_entries.c), or invalid */
	uint32		entry_count;	/* entries on those pages */
	BlockNumber node_first;		/* first node page the build wrote: the blocks
								 * before it hold only the build's vectors (1
								 * when the build wrote none) */
	BlockNumber part_list;		/* first partition directory page, or invalid */
	uint32		part_count;		/* partitions on those pages */
	BlockNumber part_end;		/* first block after the partitions' node
								 * pages, where the build's rows outside the
								 * graph are */
	BlockNumber special_end;	/* first block after those */
	BlockNumber build_end;		/* first block the build did not write */
	uint32		build_id;		/* random, set when the index is (re)built:
								 * backends' copies of its entry points and
								 * directory are of this build */
	uint32		part_version;	/* counts directory changes (radii widened) */
	float4		means[FLEXIBLE_ARRAY_MEMBER];	/* mean unit vector, dimensions long:
												 * the centre of the entries' sign codes */
} DiskannMetaPageData;

typedef DiskannMetaPageData *DiskannMetaPage;

#define DiskannPageGetMeta(page) ((DiskannMetaPage) PageGetContents(page))

/*
 * Fixed head of every node slot.  The body follows at a MAXALIGNed offset:
 * plain:            float4 vec[dim]
 * memory_optimized: DiskannCodeHead, then DiskannCodeElem code[dim]
 * then ItemPointerData neighbors[slots] (first nneighbors valid).
 */
typedef struct DiskannNodeData
{
	ItemPointerData heaptid;
	uint8		flags;			/* DISKANN_NODE_* */
	uint8		unused;
	uint16		nneighbors;		/* valid entries of the neighbour list */
	uint16		dim;
	uint16		unused2;
	float8		norm_sq;		/* sum of squares of the elements */
} DiskannNodeData;

typedef DiskannNodeData *DiskannNode;

#define DISKANN_NODE_FREE		0x01	/* slot unused (vacuumed); inserts may take it */
#define DISKANN_NODE_NULL		0x02	/* a NULL vector: sorts last, not in the graph */
#define DISKANN_NODE_ZERO		0x04	/* a zero vector: NaN distance, not in the graph */
#define DISKANN_NODE_DEAD		0x08	/* heap row dead; edges being repaired by vacuum */

#define DiskannFlagsInGraph(f) \
	(((f) & (DISKANN_NODE_FREE | DISKANN_NODE_NULL | DISKANN_NODE_ZERO)) == 0)
#define DiskannNodeInGraph(node) DiskannFlagsInGraph((node)->flags)

/* One element of a node's code: a byte (see diskann_code.c). */
typedef int8 DiskannCodeElem;

/* Scale and error of a code (see diskann_code.c). */
typedef struct DiskannCodeHead
{
	float4		step;			/* value of one code unit */
	float4		err_norm;		/* |u - step * code|, rounded up; u the unit vector */
	BlockNumber vec_block;		/* where the exact vector starts (vector pages) */
	uint32		vec_offset;		/* byte offset in that page's data area */
} DiskannCodeHead;

/* Where each part of a node lives, computed from the meta page. */
typedef struct DiskannGeometry
{
	int			dim;
	int			num_neighbors;	/* edges a pruned list keeps */
	int			slots;			/* neighbour slots: num_neighbors plus slack */
	int			layout;			/* DiskannStorageLayout */
	int			code_bytes;		/* bytes of a code's elements */
	Size		body_off;		/* vector or code head */
	Size		code_off;		/* code bits (memory_optimized) */
	Size		nbr_off;		/* neighbour list */
	Size		node_size;
	int			nodes_per_page;
} DiskannGeometry;

#define DiskannNodeBody(node, g)	((char *) (node) + (g)->body_off)
#define DiskannNodeVector(node, g)	((float4 *) DiskannNodeBody(node, g))
#define DiskannNodeCodeHead(node, g) ((DiskannCodeHead *) DiskannNodeBody(node, g))
#define DiskannNodeCode(node, g)	((DiskannCodeElem *) ((char *) (node) + (g)->code_off))
#define DiskannNodeNeighbors(node, g) \
	((ItemPointerData *) ((char *) (node) + (g)->nbr_off))

/* Free space of an empty node page. */
#define DiskannPageCapacity \
	(BLCKSZ - MAXALIGN(SizeOfPageHeaderData) - \
	 MAXALIGN(sizeof(DiskannPageOpaqueData)))

/* Everything the search needs to know about the index, read once. */
typedef struct DiskannMeta
{
	DiskannGeometry geo;
	int			search_list_size;
	ItemPointerData entry;		/* invalid without a graph */
	BlockNumber entry_list;		/* first entry page, or invalid */
	uint32		entry_count;
	BlockNumber node_first;		/* blocks before it hold no nodes */
	BlockNumber part_list;		/* first partition directory page, or invalid */
	uint32		part_count;
	BlockNumber part_end;		/* [part_end, special_end) and blocks from */
	BlockNumber special_end;	/* build_end on: node pages in no partition */
	BlockNumber build_end;
	uint64		graph_nodes;
	uint32		build_id;
	uint32		part_version;
	float4	   *means;			/* dim floats, or NULL */
	float		mean_sq;		/* <means, means> */
	int			heap_attnum;	/* heap column of the vectors, 0 for an expression */
	int			slots_per_page; /* most node items a page can hold */
} DiskannMeta;

/* Reloptions, parsed by diskann_options(). */
typedef struct DiskannOptions
{
	int32		vl_len_;		/* varlena header (do not touch directly) */
	int			num_neighbors;
	int			search_list_size;
	int			storage_layout; /* DiskannStorageLayout */
} DiskannOptions;

#define DISKANN_DEFAULT_NUM_NEIGHBORS		50
#define DISKANN_DEFAULT_SEARCH_LIST_SIZE	100

/*
 * A node has room for a third more edges than num_neighbors: back edges from
 * inserts fill the slack, and the list is pruned (back to num_neighbors) only
 * when it is full, which spreads the cost of pruning over many inserts.
 */
#define DiskannSlots(num_neighbors)	((num_neighbors) + Max((num_neighbors) / 3, 1))
#define DISKANN_MAX_SLOTS			DiskannSlots(1000)

/* Pruning factor of the graph: an edge p->c is dropped when a kept
 * neighbour n has alpha * d(n, c) <= d(p, c). */
#define DISKANN_ALPHA	1.2f

/* Build sub-phases reported in pg_stat_progress_create_index. */
#define DISKANN_PHASE_LOAD		2
#define DISKANN_PHASE_GRAPH		3
#define DISKANN_PHASE_WRITE		4
#define DISKANN_PHASE_INSERT	5

/* Settings (diskann.*), used by the graph search. */
extern int	diskann_query_search_list_size;
extern int	diskann_query_rescore;

/* A vector during graph maintenance: unit length, with its graph address. */
typedef struct DiskannScored
{
	ItemPointerData tid;		/* index TID */
	float		distance;
} DiskannScored;

/* Query prepared for scoring codes (diskann_code.c). */
typedef struct DiskannCodeQuery
{
	int			dim;
	int16	   *q_code;			/* the unit query as int16 elements of q_step */
	float		q_step;
	float		qhat_norm;		/* |q_step x q_code|, rounded up */
	float		q_err;			/* |query - q_step x q_code|, rounded up */
	bool		probable;		/* bound the coding error as a sum of independent
								 * roundings would (see diskann_code.c) */
} DiskannCodeQuery;

/* diskann.c */
extern bytea *diskann_options(Datum reloptions, bool validate);

/* diskann_utils.c */
extern void diskann_init_page(Page page, uint16 flags);
extern void diskann_fill_metapage(Relation index, Page page);
extern int	diskann_max_dimensions(int num_neighbors);
extern void diskann_check_dimensions(Relation index, int dim, int num_neighbors);
extern void diskann_geometry(DiskannGeometry *g, int dim, int num_neighbors, int layout);
extern void diskann_read_meta(Relation index, DiskannMeta *meta);
extern void diskann_set_dimensions(Relation index, int dim);
extern void diskann_set_entry(Relation index, ItemPointer entry, bool only_if_unset);
extern Buffer diskann_new_buffer(Relation index);
extern bool diskann_validate(Oid opclassoid);
extern void diskann_unit_vector(const float4 *x, int dim, double norm_sq, float4 *out);
extern void diskann_form_node(DiskannNode node, const DiskannMeta *meta,
							  ItemPointer heaptid, const Vector *v);
extern void diskann_form_special_node(DiskannNode node, const DiskannMeta *meta,
									  ItemPointer heaptid, uint8 flags);
extern void diskann_node_unit_vector(DiskannNode node, const DiskannMeta *meta, float4 *out);

/* diskann_vectors.c */
#define DiskannVectorPageCapacity	DiskannPageCapacity
extern void diskann_store_vector(Relation index, const float4 *x, int dim,
								 DiskannCodeHead *head);
extern bool diskann_rewrite_vector(Relation index, GenericXLogState *state,
								   const DiskannCodeHead *head, const float4 *x, int dim,
								   Buffer *bufs, int *nbufs);
extern void diskann_fetch_vector(Relation index, const DiskannCodeHead *head, int dim,
								 float4 *out);
extern void diskann_prefetch_vector(Relation index, BlockNumber vec_block, uint32 vec_offset,
									int dim);
extern double diskann_vector_cosine(Relation index, const DiskannCodeHead *head,
									const float4 *q, int dim, float4 *buf);

/* diskann_code.c */
extern void diskann_encode(const float4 *unit, int dim, DiskannCodeHead *head,
						   DiskannCodeElem *code);
extern void diskann_decode(const DiskannCodeHead *head, const DiskannCodeElem *code, int dim,
						   float4 *out);
extern void diskann_code_query_init(DiskannCodeQuery *cq, const float4 *unit_query, int dim);
extern float diskann_code_pair_distance(const DiskannCodeHead *a, const DiskannCodeElem *code_a,
										const DiskannCodeHead *b, const DiskannCodeElem *code_b,
										int dim);
extern float diskann_code_distance(const DiskannCodeQuery *cq, const DiskannCodeHead *head,
								   const DiskannCodeElem *code, float *err);

/* diskann_entries.c */
typedef struct DiskannTopKItem
{
	int			dist;
	int			slot;
} DiskannTopKItem;

typedef struct DiskannTopK
{
	int			k;
	int			n;
	DiskannTopKItem *items;		/* max-heap on dist */
} DiskannTopK;

/* entry points a search starts from */
#define DISKANN_START_ENTRIES	8

extern int	diskann_sign_words(int dim);
extern void diskann_sign_bits(const float4 *unit, const float4 *centre, int dim, uint64 *out);
extern void diskann_sign_bits_int8(const int8 *q, float scale, const float4 *centre, int dim,
								   uint64 *out);
extern int	diskann_hamming(const uint64 *a, const uint64 *b, int words);
extern void diskann_topk_offer(DiskannTopK *t, int distance, int slot);
extern void diskann_add_entry(Relation index, ItemPointer tid, const float4 *unit);
extern BlockNumber diskann_write_entries(Relation index, const ItemPointerData *tids,
										 const uint64 *bits, int count, int dim);
extern int	diskann_nearest_entries(Relation index, const DiskannMeta *meta, const float4 *unit,
									int k, ItemPointerData *out);

/* diskann_buffers.c */
extern Buffer diskann_read_buffer(Relation index, BlockNumber blkno);
extern void diskann_prefetch(Relation index, BlockNumber blkno, Size offset, Size len);
extern void diskann_prefetch_heap(Relation heap, ItemPointer tid);

/* diskann_cache.c: a backend's copies of static parts of an index */
typedef struct DiskannCachedArray
{
	char	   *data;			/* count records of size bytes */
	int			count;
	Size		size;
} DiskannCachedArray;

extern const DiskannCachedArray *diskann_cached_entries(Relation index, const DiskannMeta *meta,
														Size record_size,
														int (*load) (Relation, const DiskannMeta *, char *));
extern const DiskannCachedArray *diskann_cached_partitions(Relation index, const DiskannMeta *meta,
														   Size record_size,
														   int (*load) (Relation, const DiskannMeta *, char *));

/* diskann_partitions.c */

/*
 * A partition: node pages written together by the build, whose nodes' unit
 * vectors all lie within 'radius' of scale x centroid (a ball a scan can
 * bound its distances by).  Inserts that put a node on its pages (a freed
 * slot, or room near the node's neighbours) widen the radius first.
 */
typedef struct DiskannPartitionData
{
	BlockNumber first;			/* first node page */
	uint32		npages;
	float4		radius;			/* upper bound of |u - c| over its nodes */
	float4		scale;			/* c = scale x centroid */
	float8		norm_sq;		/* |c|^2 */
	int8		centroid[FLEXIBLE_ARRAY_MEMBER];
} DiskannPartitionData;

#define DiskannPartitionSize(dim) \
	MAXALIGN(offsetof(DiskannPartitionData, centroid) + (dim))
#define DiskannPartitionsPerPage(dim) \
	((int) (DiskannPageCapacity / (DiskannPartitionSize(dim) + sizeof(ItemIdData))))

/* A block range a scan reads at once, with a lower bound of its distances. */
typedef struct DiskannRegion
{
	float		lower;			/* no node in it is nearer the query */
	BlockNumber first;
	BlockNumber end;			/* exclusive */
} DiskannRegion;

/* A build's grouping of the graph's nodes. */
typedef struct DiskannPartitionPlan
{
	int			nparts;
	int			dim;
	int32	   *part_of;		/* n: partition of each node */
	int64	   *count;			/* nodes of each partition */
	int8	   *centroids;		/* nparts x dim */
	float	   *scale;
	double	   *norm_sq;
	float	   *radius;
} DiskannPartitionPlan;

/* unit vector of build node i with a bound on its error */
typedef float (*DiskannUnitOf) (void *ctx, int64 i, float4 *out);

extern void diskann_plan_partitions(DiskannPartitionPlan *plan, int64 n, int dim,
									const int8 *qvecs, const float *qscale,
									const int32 *seed_of, DiskannUnitOf unit_of, void *ctx);
extern BlockNumber diskann_write_partitions(Relation index, const DiskannPartitionPlan *plan,
											const BlockNumber *first, const uint32 *npages);
extern int	diskann_load_regions(Relation index, const DiskannMeta *meta, const float4 *unit,
								 BlockNumber nblocks, double loose_max, DiskannRegion **out);
extern void diskann_partition_cover(Relation index, const DiskannMeta *meta, uint32 part,
									const float4 *unit, float err);

/* diskann_graph.c */
typedef float (*DiskannPairDistance) (void *ctx, int a, int b);

typedef struct DiskannUnitVectors
{
	int			dim;
	float4	   *vecs;			/* unit vectors, dim floats each */
} DiskannUnitVectors;

extern int	diskann_robust_prune(const int *cand, const float *cand_dist, int ncand,
								 DiskannPairDistance pair_distance, void *ctx,
								 float alpha, int max_degree, int *chosen);
extern float diskann_unit_distance(const float4 *a, const float4 *b, int dim);
extern float diskann_fast_dot(const float4 *a, const float4 *b, int n);
extern bool diskann_cpu_has_avx2(void);
extern int32 diskann_int8_dot(const int8 *a, const int8 *b, int n);
extern float diskann_unit_pair_distance(void *ctx, int a, int b);

/* Copies of nodes, for pruning their neighbour lists. */
typedef struct DiskannNodeSet
{
	const DiskannMeta *meta;
	int			n;
	int			capacity;
	char	   *nodes;			/* n slots of meta->geo.node_size bytes */
	ItemPointerData *tids;		/* where each lives */
} DiskannNodeSet;

#define DiskannNodeSetGet(set, i) \
	((DiskannNode) ((set)->nodes + (Size) (i) * (set)->meta->geo.node_size))

extern void diskann_nodeset_init(DiskannNodeSet *set, const DiskannMeta *meta, int capacity);
extern bool diskann_nodeset_load(DiskannNodeSet *set, Relation index, ItemPointer tid);
extern int	diskann_nodeset_add(DiskannNodeSet *set, ItemPointer tid, DiskannNode node);
extern float diskann_nodeset_pair_distance(void *ctx, int a, int b);
extern float diskann_node_distance_to(const DiskannMeta *meta, DiskannNode node,
									  const float4 *unit, const DiskannCodeQuery *cq);
extern int	diskann_prune_nodeset(DiskannNodeSet *set, const float *dist, int ncand,
								  int max_degree, int *chosen);
extern int	diskann_prune_around_first(const DiskannNodeSet *set, const float4 *unit,
									   const DiskannCodeQuery *cq, int max_degree,
									   ItemPointerData *out);

typedef enum DiskannSwap
{
	DISKANN_SWAP_DONE,			/* the new list is in place */
	DISKANN_SWAP_CHANGED,		/* the list changed meanwhile: read it again */
	DISKANN_SWAP_GONE			/* the node left the graph */
} DiskannSwap;

extern DiskannSwap diskann_swap_neighbors(Relation index, const DiskannGeometry *g,
										  ItemPointer tid, const ItemPointerData *before,
										  int nbefore, const ItemPointerData *after, int nafter);

/* diskann_build.c */
extern IndexBuildResult *diskann_build(Relation heap, Relation index, IndexInfo *indexInfo);
extern void diskann_buildempty(Relation index);
extern char *diskann_buildphasename(int64 phasenum);

/* diskann_insert.c */
extern bool diskann_insert(Relation index, Datum *values, bool *isnull,
						   ItemPointer ht_ctid, Relation heapRel,
						   IndexUniqueCheck checkUnique, bool indexUnchanged,
						   IndexInfo *indexInfo);
extern void diskann_insert_vector(Relation index, ItemPointer heaptid, Vector *v, bool isnull);
extern void diskann_add_back_edge(Relation index, const DiskannMeta *meta,
								  ItemPointer target, ItemPointer newtid, DiskannNode newnode,
								  bool prune_if_full, bool keep_new);

/* diskann_scan.c */
extern IndexScanDesc diskann_beginscan(Relation r, int nkeys, int norderbys);
extern void diskann_rescan(IndexScanDesc scan, ScanKey scankey, int nscankeys,
						   ScanKey orderbys, int norderbys);
extern bool diskann_gettuple(IndexScanDesc scan, ScanDirection dir);
extern void diskann_endscan(IndexScanDesc scan);
extern void diskann_costestimate(PlannerInfo *root, IndexPath *path,
								 double loop_count, Cost *indexStartupCost,
								 Cost *indexTotalCost, Selectivity *indexSelectivity,
								 double *indexCorrelation, double *indexPages);

/* diskann_vacuum.c */
extern IndexBulkDeleteResult *diskann_bulkdelete(IndexVacuumInfo *info,
												 IndexBulkDeleteResult *stats,
												 IndexBulkDeleteCallback callback,
												 void *callback_state);
extern IndexBulkDeleteResult *diskann_vacuumcleanup(IndexVacuumInfo *info,
													IndexBulkDeleteResult *stats);

#endif							/* DISKANN_H */
