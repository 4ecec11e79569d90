/*
 * diskann_scan.c
 *    Index scans: ORDER BY embedding <=> query, in ascending exact distance,
 *    for as long as the executor asks.
 *
 * A scan walks the graph (diskann_search.c) from the entry points nearest
 * the query (diskann_entries.c) and the medoid with a
 * candidate list of diskann.query_search_list_size nodes.  With codes
 * (memory_optimized) the walk is steered by estimated distances, and every
 * estimate comes with a bound on its error (diskann_code.c); a candidate
 * gets its exact distance from the vector the index keeps for it
 * (diskann_vectors.c), computed as the `<=>` operator computes it, once no
 * row can go out before it.  The executor has nothing to recheck and the
 * scan never reads the heap.  The plain layout has exact distances in the
 * nodes.
 *
 * Beyond the walk the scan reads the index's partitions
 * (diskann_partitions.c) in ascending order of their lower bounds: the
 * pages outside any partition first, then the partitions.  A row is
 * returned once no partition left unread can hold a nearer one, so the rows
 * come out exactly as a sort would give them; proving that may take reading
 * partitions, and a scan reads at most a fixed number of nodes plus a few
 * per row returned.  When that allowance is spent the nearest row known
 * goes out unproven (a nearer row found later is skipped, never returned
 * out of order), which is what keeps a filtered deep stream (WHERE uid = ?
 * above the scan, LIMIT 1000) reading a small part of the index.
 *
 * Rows always come out in ascending exact distance: a node found only after
 * a row with a larger distance was returned (the search is approximate) is
 * skipped rather than returned out of order.  Zero vectors (NaN distance)
 * follow all others, and rows with a NULL vector come last, as in a sort.
 *
 * The pages outside the partitions (rows inserted after the build, or all
 * of them when the index was built on an empty table) have no bound: while
 * they hold no more nodes than the scan's first allowance they are read
 * first, like a partition that may hold anything.  Beyond that, reading
 * them whole on every scan would make it as slow as an exact one, so the
 * walk reaches their nodes instead, as it reaches any (inserts link them
 * in): before a row goes out the walk's list grows by half until its worst
 * distance is beyond the row's, within the same allowance as partition
 * reads, and to twice the rows returned (up to a limit) whatever the
 * allowance; those pages are read last, for the rows outside the graph
 * (NULL and zero vectors).
 *
 * A small index (a few times what one search would touch anyway, and at
 * most EXACT_SCAN_MAX_NODES) is read whole, which gives the exact order.
 */
#include "postgres.h"

#include <math.h>

#include "access/genam.h"
#include "access/itup.h"
#include "access/relscan.h"
#include "access/tableam.h"
#include "catalog/pg_type.h"
#include "executor/tuptable.h"
#include "optimizer/cost.h"
#include "optimizer/optimizer.h"
#include "pgstat.h"
#include "storage/bufmgr.h"
#include "utils/float.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/selfuncs.h"

#include "diskann.h"
#include "diskann_search.h"

/* Ranks of rows: numbers, then NaN, then NULL. */
#define RANK_NUMBER 0
#define RANK_NAN	1
#define RANK_NULL	2

/*
 * An index of at most this many times list size x neighbours is read whole,
 * up to a fixed number of nodes: beyond that a walk is cheaper whatever the
 * list size.
 */
#define EXACT_SCAN_FACTOR 8
#define EXACT_SCAN_MAX_NODES 25000

/*
 * Nodes a scan may read from partitions to prove its rows: a fixed part
 * (list size x neighbours / PROOF_BASE_DIVISOR, about what the walk meets,
 * and at least PROOF_BASE_MIN) and PROOF_NODES_PER_ROW for every row
 * returned.  Past its allowance a scan returns the nearest row it knows, and
 * rows nearer than that in partitions read later are skipped.  Were the rows
 * it knows to run out, the last row returned would be the farthest it had
 * read, and the next partitions' rows would nearly all be skipped: so it
 * also keeps reading while it knows fewer than POOL_PER_ROW rows not yet
 * returned per row returned.
 */
#define PROOF_BASE_DIVISOR 4
#define PROOF_BASE_MIN 1024
#define PROOF_NODES_PER_ROW 2.0
#define POOL_PER_ROW 0.5

/*
 * A walk over nodes outside the partitions keeps a list of at least
 * WALK_LIST_PER_ROW entries per row returned, up to WALK_LIST_MAX_FACTOR
 * times its first list, whatever the allowance: rows out of a list shorter
 * than the rows asked for are an approximate list's, and the nearer rows
 * that a longer list finds after them can only be skipped.  A filter above
 * the scan (WHERE uid = ?) asks for many rows to keep a few.
 */
#define WALK_LIST_PER_ROW 2
#define WALK_LIST_MAX_FACTOR 8

/*
 * A walk whose list has grown past WHOLE_PAGES_LIST_FACTOR times its first
 * list scores every node of a page it reads, not just the neighbour it came
 * for: a deep stream needs thousands of nodes, and nodes already on a locked
 * page in the cache cost a code distance where reaching them later costs a
 * page read each.  A short walk would pay for nodes it never needs.
 */
#define WHOLE_PAGES_LIST_FACTOR 4

static double
proof_base(double list_size, double neighbors)
{
	return Max(list_size * neighbors / PROOF_BASE_DIVISOR, PROOF_BASE_MIN);
}

typedef struct ReadyRow
{
	double		distance;		/* exact */
	ItemPointerData heaptid;
	uint8		rank;
	bool		recheck;
} ReadyRow;

typedef struct DiskannScanOpaqueData
{
	MemoryContext scanctx;		/* everything below; zeroed on rescan */
	bool		started;
	bool		query_null;		/* ORDER BY col <=> NULL, or no ORDER BY */
	bool		exact_mode;		/* score every node (small index) */
	bool		swept;			/* every node of the index met */
	DiskannRegion *regions;		/* the regions not read yet: a min-heap by
								 * bound of nregions - next_region */
	int			nregions;
	int			next_region;	/* regions read */
	double		region_nodes;	/* nodes read from regions */
	double		proof_base;		/* nodes readable before any row is returned */
	Vector	   *query;
	DiskannMeta meta;
	DiskannSearch search;
	int			list_size;
	int			first_list_size;	/* diskann.query_search_list_size at the start */
	double		index_nodes;	/* node slots of the index at the start */
	int64		region_pages;	/* pages read from regions */
	int			absorbed;		/* search nodes looked at so far */

	int		   *pending;		/* min-heap of search nodes by lower bound */
	int			npending;
	int			pending_cap;
	ReadyRow   *ready;			/* min-heap of rows whose place is known */
	int			nready;
	int			ready_cap;

	bool		walk_extends;	/* many nodes lie outside the partitions: the
								 * walk, not a page read, finds them */
	bool		emitted_any;
	int64		returned;
	ReadyRow	last;			/* last row returned */
	int64		skipped;		/* nodes found too late to keep the order */
	int64		rescored;		/* exact vectors read */
	float4	   *vecbuf;			/* one exact vector */
	IndexTuple	empty_itup;		/* what an index-only scan gets (no column) */
} DiskannScanOpaqueData;

typedef DiskannScanOpaqueData *DiskannScanOpaque;

static inline bool
row_before(const ReadyRow *a, const ReadyRow *b)
{
	if (a->rank != b->rank)
		return a->rank < b->rank;
	if (a->rank == RANK_NUMBER && a->distance != b->distance)
		return a->distance < b->distance;
	return ItemPointerCompare((ItemPointer) &a->heaptid, (ItemPointer) &b->heaptid) < 0;
}

/* ready: min-heap of rows in the order they are returned */
#define DH_PREFIX ready_heap
#define DH_ELEMENT_TYPE ReadyRow
#define DH_BEFORE(ctx, a, b) row_before((a), (b))
#include "diskann_heap.h"

static void
ready_push(DiskannScanOpaque so, double distance, ItemPointer heaptid, uint8 rank,
		   bool recheck)
{
	ReadyRow	row;

	if (so->nready == so->ready_cap)
	{
		so->ready_cap *= 2;
		so->ready = repalloc_huge(so->ready, sizeof(ReadyRow) * so->ready_cap);
	}
	row.distance = distance;
	row.heaptid = *heaptid;
	row.rank = rank;
	row.recheck = recheck;
	ready_heap_push(NULL, so->ready, &so->nready, row);
}

static ReadyRow
ready_pop(DiskannScanOpaque so)
{
	return ready_heap_pop(NULL, so->ready, &so->nready);
}

/* a came strictly before b in the order (ties in distance are not) */
static inline bool
row_strictly_before(const ReadyRow *a, const ReadyRow *b)
{
	if (a->rank != b->rank)
		return a->rank < b->rank;
	return a->rank == RANK_NUMBER && a->distance < b->distance;
}

static inline float
lower_bound(DiskannScanOpaque so, int pos)
{
	DiskannSearchNode *n = &so->search.nodes[pos];

	return n->approx - n->err;
}

/*
 * A node whose whole bound lies below the last row returned could only be
 * returned out of order: it is skipped without reading its vector.
 */
static inline bool
too_late(DiskannScanOpaque so, DiskannSearchNode *n)
{
	return so->emitted_any && so->last.rank == RANK_NUMBER &&
		n->approx + n->err < so->last.distance;
}

/*
 * pending: min-heap of search node positions by lower bound.  The bounds
 * are never NaN: codes give finite estimates, nodes the walk cannot score
 * an infinite one.
 */
#define DH_PREFIX pending_heap
#define DH_ELEMENT_TYPE int
#define DH_CONTEXT_TYPE DiskannScanOpaque
#define DH_BEFORE(so, a, b) (lower_bound((so), *(a)) < lower_bound((so), *(b)))
#include "diskann_heap.h"

static void
pending_push(DiskannScanOpaque so, int pos)
{
	if (so->npending == so->pending_cap)
	{
		so->pending_cap *= 2;
		so->pending = repalloc_huge(so->pending, sizeof(int) * so->pending_cap);
	}
	pending_heap_push(so, so->pending, &so->npending, pos);
}

static int
pending_pop(DiskannScanOpaque so)
{
	return pending_heap_pop(so, so->pending, &so->npending);
}

/* Moves nodes the search met since last time to the pending heap (or straight to ready). */
static void
absorb(DiskannScanOpaque so)
{
	DiskannSearch *s = &so->search;

	for (; so->absorbed < s->nnodes; so->absorbed++)
	{
		DiskannSearchNode *n = &s->nodes[so->absorbed];

		if (n->flags & (DISKANN_NODE_FREE | DISKANN_NODE_DEAD))
			continue;
		if (n->flags & DISKANN_NODE_NULL)
			ready_push(so, 0.0, &n->heaptid, RANK_NULL, false);
		else if (n->flags & DISKANN_NODE_ZERO)
			ready_push(so, NAN, &n->heaptid, RANK_NAN, false);
		else if (so->query_null)
			ready_push(so, 0.0, &n->heaptid, RANK_NULL, false);
		else if (!s->coded)
		{
			n->rescored = true;
			ready_push(so, n->exact, &n->heaptid, isnan(n->exact) ? RANK_NAN : RANK_NUMBER, false);
		}
		else if (too_late(so, n))
			so->skipped++;
		else
			pending_push(so, so->absorbed);
	}
}

/*
 * A coded candidate takes its place among the rows with its exact distance,
 * computed from the vector kept in the index as the `<=>` operator computes it.
 */
static void
release(IndexScanDesc scan, int pos)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	DiskannSearchNode *n = &so->search.nodes[pos];
	DiskannCodeHead head;
	double		distance;

	n->rescored = true;
	if (too_late(so, n))
	{
		so->skipped++;
		return;
	}
	if (isnan(n->approx))
	{
		ready_push(so, NAN, &n->heaptid, RANK_NAN, false);
		return;
	}
	head.vec_block = n->vec_block;
	head.vec_offset = n->vec_offset;
	so->rescored++;
	/* the operator's own computation, column first */
	distance = diskann_vector_cosine(scan->indexRelation, &head, so->search.query,
									 so->search.dim, so->vecbuf);
	ready_push(so, distance, &n->heaptid, isnan(distance) ? RANK_NAN : RANK_NUMBER, false);
}

/*
 * Releases the pending candidate with the lowest bound, asking the CPU for
 * the vector of the one after it meanwhile (releases often come in a row).
 */
static void
release_next(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;

	release(scan, pending_pop(so));
	if (so->npending > 0)
	{
		DiskannSearchNode *n = &so->search.nodes[so->pending[0]];

		diskann_prefetch_vector(scan->indexRelation, n->vec_block, n->vec_offset, so->search.dim);
	}
}

/* Reads the nodes of blocks [first, end) the search has not met. */
static void
read_blocks(IndexScanDesc scan, BlockNumber first, BlockNumber end)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	Relation	index = scan->indexRelation;
	BufferAccessStrategy bas = NULL;

	if (end - first > (BlockNumber) (NBuffers / 4))
		bas = GetAccessStrategy(BAS_BULKREAD);
	for (BlockNumber blkno = first; blkno < end; blkno++)
	{
		Buffer		buf;
		Page		page;
		OffsetNumber maxoff;

		CHECK_FOR_INTERRUPTS();
		/* a bulk read keeps to its ring of buffers */
		buf = bas ? ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, bas) :
			diskann_read_buffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		so->region_pages++;
		if (!DiskannPageIsNode(page))
		{
			UnlockReleaseBuffer(buf);
			continue;
		}
		maxoff = PageGetMaxOffsetNumber(page);
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
		{
			DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));
			ItemPointerData itid;

			if (node->flags & (DISKANN_NODE_FREE | DISKANN_NODE_DEAD))
				continue;
			so->region_nodes++;
			if (!so->query_null && DiskannNodeInGraph(node) && node->dim != so->query->dim)
				ereport(ERROR,
						(errcode(ERRCODE_DATA_EXCEPTION),
						 errmsg("different vector dimensions %d and %d", node->dim, so->query->dim)));
			ItemPointerSet(&itid, blkno, off);
			if (so->query_null)
			{
				ready_push(so, 0.0, &node->heaptid, RANK_NULL, false);
				continue;
			}
			diskann_search_add(&so->search, &itid, node);
		}
		UnlockReleaseBuffer(buf);
		absorb(so);
	}
	if (bas)
		FreeAccessStrategy(bas);
}

/* Reads every node page of the index once (small indexes, NULL queries). */
static void
sweep(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;

	/* the build's vector pages precede its node pages: no need to read them */
	read_blocks(scan, so->meta.node_first, RelationGetNumberOfBlocks(scan->indexRelation));
	so->swept = true;
}

/*
 * Regions are taken in order of their bounds from a heap: a short scan reads
 * a few of thousands, and sorting them all would cost more than the reads.
 */
#define DH_PREFIX regions
#define DH_ELEMENT_TYPE DiskannRegion
#define DH_BEFORE(ctx, a, b) ((a)->lower < (b)->lower)
#include "diskann_heap.h"

/* Reads the next region (partition) in order of bounds. */
static void
read_next_region(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	int			left = so->nregions - so->next_region;
	DiskannRegion r = regions_pop(NULL, so->regions, &left);
	BlockNumber end = r.end;

	so->next_region++;
	/* the pages inserts appended: up to the index's size now */
	if (r.first >= so->meta.build_end || (so->meta.part_count == 0 && isinf(r.lower)))
		end = Max(end, RelationGetNumberOfBlocks(scan->indexRelation));
	read_blocks(scan, r.first, end);
	if (so->next_region == so->nregions)
		so->swept = true;
}

static void
start_scan(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	ScanKey		key = scan->numberOfOrderBys > 0 ? &scan->orderByData[0] : NULL;
	MemoryContext oldctx = MemoryContextSwitchTo(so->scanctx);
	double		nodes;

	if (key != NULL && key->sk_strategy != DISKANN_COSINE_STRATEGY)
		elog(ERROR, "unsupported diskann ordering strategy %d", key->sk_strategy);
	/*
	 * No ORDER BY (count(*) when every other plan is disabled): every row,
	 * in no order, as for a NULL query.
	 */
	so->query_null = key == NULL || (key->sk_flags & SK_ISNULL) != 0;
	if (scan->xs_want_itup)
	{
		/*
		 * The planner takes an index-only scan only when the query needs no
		 * column (the index returns none), so the tuple only has to exist.
		 */
		Datum		value = (Datum) 0;
		bool		isnull = true;

		so->empty_itup = index_form_tuple(RelationGetDescr(scan->indexRelation), &value, &isnull);
	}
	diskann_read_meta(scan->indexRelation, &so->meta);
	if (!so->query_null)
	{
		so->query = DatumGetVector(key->sk_argument);
		if (so->meta.geo.dim > 0 && so->query->dim != so->meta.geo.dim)
			ereport(ERROR,
					(errcode(ERRCODE_DATA_EXCEPTION),
					 errmsg("different vector dimensions %d and %d", so->meta.geo.dim, so->query->dim)));
	}
	so->list_size = Max(diskann_query_search_list_size, 1);
	so->first_list_size = so->list_size;
	so->proof_base = proof_base(so->list_size, Max(so->meta.geo.num_neighbors, 1));
	nodes = (double) (RelationGetNumberOfBlocks(scan->indexRelation) - 1) *
		Max(so->meta.geo.nodes_per_page, 1);
	/* with codes, vector pages take their share of the blocks */
	if (so->meta.geo.layout != DISKANN_LAYOUT_PLAIN && so->meta.geo.dim > 0)
	{
		double		node_bytes = (double) DiskannPageCapacity / Max(so->meta.geo.nodes_per_page, 1);

		nodes *= node_bytes / (node_bytes + sizeof(float4) * so->meta.geo.dim);
	}
	so->index_nodes = nodes;
	so->exact_mode = so->query_null || so->meta.geo.dim == 0 ||
		nodes <= Min((double) so->list_size * Max(so->meta.geo.num_neighbors, 1) * EXACT_SCAN_FACTOR,
					 EXACT_SCAN_MAX_NODES);

	so->pending_cap = 1024;
	so->pending = palloc(sizeof(int) * so->pending_cap);
	so->ready_cap = 1024;
	so->ready = palloc(sizeof(ReadyRow) * so->ready_cap);
	diskann_search_init(&so->search, scan->indexRelation, &so->meta,
						so->query ? so->query->x : NULL, so->query ? so->query->dim : 0);
	/* a scan that reads every node gives the exact order: worst-case bounds */
	so->search.cq.probable = !so->exact_mode;
	if (so->query)
		so->vecbuf = palloc(sizeof(float4) * so->query->dim);
	if (so->exact_mode)
	{
		/* no walk: every node is met once, nothing to steer */
		so->search.sweep_only = true;
		sweep(scan);
	}
	else
	{
		diskann_search_start(&so->search);
		diskann_search_converge(&so->search, so->list_size);
		absorb(so);
		/* from here on pages are read whole, not walked */
		so->search.collect_only = true;
		so->nregions = diskann_load_regions(scan->indexRelation, &so->meta,
											so->search.unit_query,
											RelationGetNumberOfBlocks(scan->indexRelation),
											so->proof_base, &so->regions);
		so->next_region = 0;
		for (int i = 0; i < so->nregions; i++)
			if (so->regions[i].lower == INFINITY)
				so->walk_extends = true;
		regions_heapify(NULL, so->regions, so->nregions);
		if (so->nregions == 0)
			so->swept = true;
	}
	so->started = true;
	pgstat_count_index_scan(scan->indexRelation);
	MemoryContextSwitchTo(oldctx);
}

/*
 * Whether a scan that has read 'nodes' to prove its rows has spent its
 * allowance: PROOF_NODES_PER_ROW per row returned beyond its first
 * proof_base, while it still knows POOL_PER_ROW rows per row returned.
 */
static bool
allowance_spent(DiskannScanOpaque so, double nodes)
{
	return nodes >= so->proof_base + PROOF_NODES_PER_ROW * so->returned &&
		so->nready + so->npending >= POOL_PER_ROW * so->returned;
}

/*
 * Carries the walk on with a list half as long again, when nodes outside the
 * partitions may lie nearer than 'distance' (the next row's): the walk
 * has then not yet met every node its list reaches that near, or when its
 * list is short for the rows returned.  Beyond that the walk proves rows as
 * partition reads do, from the same allowance: once it is spent the row
 * goes out as it is, unless 'needed' (no row is known).  False when there
 * is nothing to carry on.
 */
static bool
extend_walk(DiskannScanOpaque so, double distance, bool needed)
{
	bool		short_list;

	if (!so->walk_extends || diskann_search_exhausted(&so->search) ||
		so->list_size > INT_MAX / 2)
		return false;
	short_list = so->list_size < WALK_LIST_PER_ROW * (so->returned + 1) &&
		so->list_size < WALK_LIST_MAX_FACTOR * so->first_list_size;
	if (!short_list && !(distance > diskann_search_threshold(&so->search)))
		return false;
	if (!needed && !short_list && allowance_spent(so, so->search.nnodes - so->region_nodes))
		return false;
	so->list_size += Max(so->list_size / 2, 1);
	so->search.collect_only = false;
	so->search.whole_pages = so->list_size > WHOLE_PAGES_LIST_FACTOR * so->first_list_size;
	diskann_search_converge(&so->search, so->list_size);
	so->search.collect_only = true;
	absorb(so);
	return true;
}

/*
 * Up to where rows are known complete: the bound of the first partition
 * not read, while the scan may still read partitions to prove its rows;
 * beyond its allowance, everything (rows go out unproven).
 */
static float
proven_up_to(DiskannScanOpaque so)
{
	if (so->next_region >= so->nregions || allowance_spent(so, so->region_nodes))
		return INFINITY;
	return so->regions[0].lower;
}

/* Next row in order, false at the end. */
static bool
next_row(IndexScanDesc scan, ReadyRow *row)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	MemoryContext oldctx = MemoryContextSwitchTo(so->scanctx);
	bool		found = false;

	for (;;)
	{
		float		horizon = proven_up_to(so);
		bool		regions_left = so->next_region < so->nregions;
		ReadyRow   *top = so->nready > 0 ? &so->ready[0] : NULL;
		float		pending_lb = so->npending > 0 ? lower_bound(so, so->pending[0]) : INFINITY;

		CHECK_FOR_INTERRUPTS();
		if (top && top->rank == RANK_NUMBER)
		{
			/* no unrescored candidate nor unread partition can come first */
			if ((so->npending == 0 || top->distance <= pending_lb) && top->distance <= horizon)
			{
				if (extend_walk(so, top->distance, false))
					continue;
				*row = ready_pop(so);
				if (so->emitted_any && row_strictly_before(row, &so->last))
				{
					so->skipped++;
					continue;
				}
				found = true;
				break;
			}
		}
		else if (top && so->npending == 0 && !regions_left)
		{
			/* NaN and NULL rows follow every number */
			*row = ready_pop(so);
			found = true;
			break;
		}
		if (so->npending > 0 && pending_lb <= horizon &&
			(top == NULL || top->rank != RANK_NUMBER || top->distance > pending_lb))
		{
			release_next(scan);
			continue;
		}
		/* before the pages outside the partitions are read whole */
		if (regions_left && so->regions[0].lower == INFINITY &&
			extend_walk(so, INFINITY, true))
			continue;
		if (regions_left)
		{
			read_next_region(scan);
			continue;
		}
		if (so->npending > 0)
		{
			release_next(scan);
			continue;
		}
		Assert(so->nready == 0);
		break;
	}
	MemoryContextSwitchTo(oldctx);
	if (found)
	{
		so->last = *row;
		so->emitted_any = true;
		so->returned++;
	}
	return found;
}

IndexScanDesc
diskann_beginscan(Relation r, int nkeys, int norderbys)
{
	IndexScanDesc scan = RelationGetIndexScan(r, nkeys, norderbys);
	DiskannScanOpaque so = (DiskannScanOpaque) palloc0(sizeof(DiskannScanOpaqueData));

	so->scanctx = AllocSetContextCreate(CurrentMemoryContext, "diskann scan",
										ALLOCSET_DEFAULT_SIZES);
	scan->opaque = so;
	/* the AM provides the arrays for the ORDER BY values it returns */
	scan->xs_orderbyvals = palloc0(sizeof(Datum) * norderbys);
	scan->xs_orderbynulls = palloc(sizeof(bool) * norderbys);
	return scan;
}

void
diskann_rescan(IndexScanDesc scan, ScanKey scankey, int nscankeys,
			   ScanKey orderbys, int norderbys)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;

	MemoryContextReset(so->scanctx);
	/* every field after the context belongs to one scan: start_scan sets them */
	memset((char *) so + offsetof(DiskannScanOpaqueData, started), 0,
		   sizeof(DiskannScanOpaqueData) - offsetof(DiskannScanOpaqueData, started));

	if (scankey && scan->numberOfKeys > 0)
		memmove(scan->keyData, scankey, scan->numberOfKeys * sizeof(ScanKeyData));
	if (orderbys && scan->numberOfOrderBys > 0)
		memmove(scan->orderByData, orderbys, scan->numberOfOrderBys * sizeof(ScanKeyData));
}

bool
diskann_gettuple(IndexScanDesc scan, ScanDirection dir)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	ReadyRow	row;

	if (scan->numberOfOrderBys > 1)
		elog(ERROR, "diskann index scans take one ORDER BY distance");
	if (!ScanDirectionIsForward(dir))
		elog(ERROR, "diskann index scans only go forward");

	if (!so->started)
		start_scan(scan);
	if (!next_row(scan, &row))
		return false;

	scan->xs_heaptid = row.heaptid;
	/* the executor fetches this row's table page now and most likely the next one's after */
	if (so->nready > 0 && scan->heapRelation != NULL)
		diskann_prefetch_heap(scan->heapRelation, &so->ready[0].heaptid);
	scan->xs_recheck = false;
	scan->xs_recheckorderby = row.recheck;
	if (scan->xs_want_itup)
	{
		scan->xs_itup = so->empty_itup;
		scan->xs_itupdesc = RelationGetDescr(scan->indexRelation);
	}
	if (scan->numberOfOrderBys > 0)
	{
		scan->xs_orderbynulls[0] = row.rank == RANK_NULL;
		scan->xs_orderbyvals[0] = row.rank == RANK_NULL ? (Datum) 0 :
			Float8GetDatum(row.rank == RANK_NAN ? get_float8_nan() : row.distance);
	}
	pgstat_count_index_tuples(scan->indexRelation, 1);
	return true;
}

void
diskann_endscan(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;

	if (so->started)
		elog(DEBUG1, "diskann scan: %lld rows, %d nodes met, %lld expanded, %lld pages walked, %d of %d regions (%lld pages, %.0f nodes), %lld vectors read, %lld skipped, list %d%s",
			 (long long) so->returned, so->search.nnodes, (long long) so->search.expansions,
			 (long long) so->search.pages_read, so->next_region, so->nregions,
			 (long long) so->region_pages, so->region_nodes, (long long) so->rescored,
			 (long long) so->skipped,
			 so->list_size, so->exact_mode ? ", exact" : so->swept ? ", swept" : "");
	MemoryContextDelete(so->scanctx);
	pfree(so);
	scan->opaque = NULL;
}

/*
 * Costs.  A small index is scored whole before the first row (startup
 * cost), as in an exact scan.  A graph search meets about list size x
 * neighbours / 2 nodes before the first row, each a buffer visit plus a code
 * distance (a tenth of the operator's, which also reads the row), and may
 * read its first allowance of partition nodes to prove its first rows.
 * Each row returned then reads its exact vector (a buffer visit) for its
 * distance, and its share of partition nodes (their bytes priced as the
 * operator prices a row's vector).  So the
 * cost grows with the rows the executor takes: a LIMIT over a filter that
 * keeps a fifth of the rows takes five times the LIMIT, and one that keeps a
 * hundredth a hundred times, where the uid index and a sort are cheaper.
 */
void
diskann_costestimate(PlannerInfo *root, IndexPath *path, double loop_count,
					 Cost *indexStartupCost, Cost *indexTotalCost,
					 Selectivity *indexSelectivity, double *indexCorrelation,
					 double *indexPages)
{
	double		pages = path->indexinfo->pages;
	double		tuples = Max(path->indexinfo->tuples, 1.0);
	QualCost	distance_cost;
	double		list_size = Max(diskann_query_search_list_size, 1);
	double		neighbors = DISKANN_DEFAULT_NUM_NEIGHBORS;
	int			layout = DISKANN_LAYOUT_MEMORY_OPTIMIZED;
	int			dim = 0;
	double		node_cost;
	double		node_share;
	double		part_node_cost;
	double		met;
	double		base;

	*indexSelectivity = 1.0;
	*indexCorrelation = 0.0;
	*indexPages = pages;
	/*
	 * Without an ORDER BY the scan reads every page of the index for rows in
	 * no order: only taken when every other plan is disabled too, and then
	 * only when reading the index costs less than what else is left.
	 */
	if (path->indexorderbys == NIL)
	{
		*indexStartupCost = disable_cost;
		*indexTotalCost = disable_cost + pages * seq_page_cost + tuples * cpu_index_tuple_cost;
		return;
	}
	{
		Relation	index = index_open(path->indexinfo->indexoid, NoLock);
		DiskannOptions *opts = (DiskannOptions *) index->rd_options;
		int32		typmod = TupleDescAttr(RelationGetDescr(index), 0)->atttypmod;

		if (opts)
		{
			neighbors = opts->num_neighbors;
			layout = opts->storage_layout;
		}
		dim = typmod > 0 ? typmod : 0;
		index_close(index, NoLock);
	}

	/*
	 * A partition node read costs its share of the operator's cost, which
	 * mostly pays for reading the row's vector: a node is a fifth of a page
	 * with 1024-dimension codes, a 4 KB vector two thirds of a TOAST read.
	 */
	node_share = 1.0;
	if (layout != DISKANN_LAYOUT_PLAIN && dim > 0)
	{
		DiskannGeometry g;

		diskann_geometry(&g, dim, (int) neighbors, layout);
		node_share = Min(1.0, (double) g.node_size / (sizeof(float4) * dim));
	}

	cost_qual_eval_node(&distance_cost, (Node *) linitial(path->indexorderbys), root);
	/* one node: a code distance, without the row the operator reads */
	node_cost = cpu_index_tuple_cost + distance_cost.per_tuple / 10;
	/* one node read from a partition: its bytes, a code distance, a heap push */
	part_node_cost = cpu_index_tuple_cost + distance_cost.per_tuple * node_share;
	if (tuples <= Min(list_size * neighbors * EXACT_SCAN_FACTOR, EXACT_SCAN_MAX_NODES))
	{
		*indexStartupCost = distance_cost.startup + tuples * node_cost;
		*indexTotalCost = *indexStartupCost + tuples * cpu_operator_cost;
		return;
	}
	met = Min(tuples, list_size * neighbors / 2);
	base = Min(tuples, proof_base(list_size, neighbors));
	/* a node met is a buffer visit (cached) and a distance */
	*indexStartupCost = distance_cost.startup +
		met * (node_cost + cpu_operator_cost * 4) +
		Min(tuples, list_size) * distance_cost.per_tuple +
		base * part_node_cost;
	/* every row: its exact vector and distance, and its partition nodes */
	*indexTotalCost = *indexStartupCost +
		tuples * (cpu_index_tuple_cost * 4 + distance_cost.per_tuple +
				  PROOF_NODES_PER_ROW * part_node_cost);
}
