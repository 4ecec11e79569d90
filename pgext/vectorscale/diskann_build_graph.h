/*
 * diskann_build_graph.h
 *    The in-memory graph construction of CREATE INDEX (Vamana, in batches
 *    over threads).
 */
#ifndef DISKANN_BUILD_GRAPH_H
#define DISKANN_BUILD_GRAPH_H

#include "postgres.h"

typedef struct DiskannGraphBuild
{
	/* input, owned by the caller */
	int64		n;
	int			dim;
	int			R;				/* edges a pruned list keeps */
	int			Rcap;			/* list capacity: R plus slack */
	int			L;				/* search list of the final pass */
	int8	   *qvecs;			/* n x dim unit vectors as bytes (reordered
								 * during the build, restored at its end) */
	float	   *qscale;			/* value of one byte step, per vector */
	const float4 *centre;		/* mean unit vector (sign codes' centre) */
	int64		medoid;
	int			nthreads;

	/* output: adjacency lists, Rcap slots per node */
	int32	   *adj;
	uint16	   *degree;

	/* entry points: a sample of the nodes with sign codes */
	int			nentries;
	int32	   *entries;
	uint64	   *entry_bits;		/* nentries x sign words */
	int32	   *seed_of;		/* n, when set: the entry nearest each node */

	/* statistics */
	int64		distances;
	int64		prune_distances;	/* of those, while pruning */
} DiskannGraphBuild;

/* start points of a node's searches: the nearest entries and the medoid */
#define DISKANN_BUILD_STARTS	(DISKANN_START_ENTRIES + 1)

/* memory of the start points and the build's node numbering, per node */
#define DISKANN_BUILD_BYTES_PER_NODE \
	(sizeof(int32) * DISKANN_BUILD_STARTS + sizeof(uint8) + 2 * sizeof(int32) + sizeof(uint8))

/* scratch memory of one build thread, per node of the graph */
#define DISKANN_BUILD_BYTES_PER_NODE_THREAD \
	(sizeof(uint32) + sizeof(int32) + sizeof(float) + 2 * sizeof(int32) + sizeof(int32) + sizeof(float))

/* Called by the building thread between batches (interrupts, progress). */
typedef void (*DiskannBuildProgress) (void *arg, int64 done, int64 total);

extern int	diskann_build_threads(void);
extern int	diskann_entry_count(int64 n);
extern void diskann_graph_build(DiskannGraphBuild *gb, DiskannBuildProgress progress, void *arg);

#endif							/* DISKANN_BUILD_GRAPH_H */
