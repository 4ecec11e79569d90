/*
 * diskann_scan.c
 *    Index scans: ORDER BY embedding <=> query, in ascending exact distance,
 *    for as long as the executor asks.
 *
 * A scan walks the graph (diskann_search.c) from the entry points nearest
 * the query (diskann_entries.c) and the medoid with a
 * candidate list of diskann.query_search_list_size nodes.  With codes
 * (memory_optimized) the walk is steered by estimated distances, and every
 * estimate comes with a bound on its error (diskann_code.c).  A candidate is
 * released once its upper bound lies within the converged candidate list;
 * it then gets its exact distance from the vector the index keeps for it
 * (diskann_vectors.c), computed as the `<=>` operator computes it, and a row
 * is returned once no unreleased candidate's lower bound is below it.  The
 * executor has nothing to recheck and the scan never reads the heap.  When
 * candidates run out, the list doubles once and the same walk continues;
 * after that the node pages are read in block order (a sweep), so a filter
 * above the scan (WHERE uid = ?) still fills its LIMIT, in exact order.
 * The plain layout has exact distances in the nodes.
 *
 * Rows always come out in ascending exact distance: a node found only after
 * a row with a larger distance was returned (the search is approximate) is
 * skipped rather than returned out of order.  Zero vectors (NaN distance)
 * follow all others, and rows with a NULL vector come last, as in a sort.
 *
 * A small index (a few times what one search would touch anyway, and at
 * most EXACT_SCAN_MAX_NODES) is read whole, which gives the exact order.
 */
#include "postgres.h"

#include <math.h>

#include "access/genam.h"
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
 * A page the walk reads (one node wanted, anywhere in the index) against one
 * a sweep reads (every node on it, in block order).
 */
#define WALK_PAGE_COST 2

/*
 * How far the walk's list may grow before the sweep takes over.  Beyond the
 * query's own neighbourhood a walk meets rows in a poor order, and every row
 * it returns there hides the nearer rows it missed (a sweep finds them only
 * after a farther row went out, too late to return).
 */
#define WALK_MAX_GROWTH 2

typedef struct ReadyRow
{
	double		distance;		/* exact */
	ItemPointerData heaptid;
	uint8		rank;
	bool		recheck;
} ReadyRow;

typedef struct DiskannScanOpaqueData
{
	MemoryContext scanctx;		/* everything below; reset on rescan */
	bool		started;
	bool		query_null;		/* ORDER BY col <=> NULL */
	bool		exact_mode;		/* score every node (small index) */
	bool		swept;			/* every node of the index met */
	Vector	   *query;
	DiskannMeta meta;
	DiskannSearch search;
	int			list_size;
	int			first_list_size;	/* diskann.query_search_list_size at the start */
	double		index_nodes;	/* node slots of the index at the start */
	double		sweep_pages;	/* pages a sweep reads */
	int			absorbed;		/* search nodes looked at so far */

	int		   *pending;		/* min-heap of search nodes by lower bound */
	int			npending;
	int			pending_cap;
	ReadyRow   *ready;			/* min-heap of rows whose place is known */
	int			nready;
	int			ready_cap;

	bool		emitted_any;
	int64		returned;
	ReadyRow	last;			/* last row returned */
	int64		skipped;		/* nodes found too late to keep the order */
	int64		rescored;		/* exact vectors read */
	float4	   *vecbuf;			/* one exact vector */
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

static void
ready_push(DiskannScanOpaque so, double distance, ItemPointer heaptid, uint8 rank,
		   bool recheck)
{
	ReadyRow	row;
	int			i;

	if (so->nready == so->ready_cap)
	{
		so->ready_cap *= 2;
		so->ready = repalloc_huge(so->ready, sizeof(ReadyRow) * so->ready_cap);
	}
	row.distance = distance;
	row.heaptid = *heaptid;
	row.rank = rank;
	row.recheck = recheck;
	i = so->nready++;
	while (i > 0)
	{
		int			parent = (i - 1) / 2;

		if (!row_before(&row, &so->ready[parent]))
			break;
		so->ready[i] = so->ready[parent];
		i = parent;
	}
	so->ready[i] = row;
}

static ReadyRow
ready_pop(DiskannScanOpaque so)
{
	ReadyRow	top = so->ready[0];
	ReadyRow	last = so->ready[--so->nready];
	int			i = 0;

	for (;;)
	{
		int			child = 2 * i + 1;

		if (child >= so->nready)
			break;
		if (child + 1 < so->nready && row_before(&so->ready[child + 1], &so->ready[child]))
			child++;
		if (!row_before(&so->ready[child], &last))
			break;
		so->ready[i] = so->ready[child];
		i = child;
	}
	if (so->nready > 0)
		so->ready[i] = last;
	return top;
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

static void
pending_push(DiskannScanOpaque so, int pos)
{
	float		key = lower_bound(so, pos);
	int			i;

	if (so->npending == so->pending_cap)
	{
		so->pending_cap *= 2;
		so->pending = repalloc_huge(so->pending, sizeof(int) * so->pending_cap);
	}
	i = so->npending++;
	while (i > 0)
	{
		int			parent = (i - 1) / 2;

		if (lower_bound(so, so->pending[parent]) <= key)
			break;
		so->pending[i] = so->pending[parent];
		i = parent;
	}
	so->pending[i] = pos;
}

static int
pending_pop(DiskannScanOpaque so)
{
	int			top = so->pending[0];
	int			last = so->pending[--so->npending];
	float		key = lower_bound(so, last);
	int			i = 0;

	for (;;)
	{
		int			child = 2 * i + 1;

		if (child >= so->npending)
			break;
		if (child + 1 < so->npending &&
			lower_bound(so, so->pending[child + 1]) < lower_bound(so, so->pending[child]))
			child++;
		if (lower_bound(so, so->pending[child]) >= key)
			break;
		so->pending[i] = so->pending[child];
		i = child;
	}
	if (so->npending > 0)
		so->pending[i] = last;
	return top;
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
	double		dot;
	double		norm_sq;
	double		query_sq;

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
	diskann_fetch_vector(scan->indexRelation, &head, so->search.dim, so->vecbuf);
	so->rescored++;
	/* the operator's own computation, column first */
	vector_cosine_parts(so->vecbuf, so->search.query, so->search.dim, &dot, &norm_sq, &query_sq);
	distance = vector_cosine_from_parts(dot, norm_sq, query_sq);
	ready_push(so, distance, &n->heaptid, isnan(distance) ? RANK_NAN : RANK_NUMBER, false);
}

/* The candidate's whole bound lies within the converged list. */
static inline bool
within_list(DiskannScanOpaque so, int pos)
{
	DiskannSearchNode *n = &so->search.nodes[pos];

	return n->approx + n->err <= diskann_search_threshold(&so->search);
}

/* Reads every node of the index the search has not met. */
static void
sweep(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	Relation	index = scan->indexRelation;
	BlockNumber nblocks = RelationGetNumberOfBlocks(index);
	BufferAccessStrategy bas = NULL;

	if (nblocks > (BlockNumber) (NBuffers / 4))
		bas = GetAccessStrategy(BAS_BULKREAD);
	/* the build's vector pages precede its node pages: no need to read them */
	for (BlockNumber blkno = so->meta.node_first; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		Page		page;
		OffsetNumber maxoff;

		CHECK_FOR_INTERRUPTS();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, bas);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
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
	so->swept = true;
}

static void
start_scan(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	ScanKey		key = &scan->orderByData[0];
	MemoryContext oldctx = MemoryContextSwitchTo(so->scanctx);
	double		nodes;

	if (key->sk_strategy != DISKANN_COSINE_STRATEGY)
		elog(ERROR, "unsupported diskann ordering strategy %d", key->sk_strategy);
	so->query_null = (key->sk_flags & SK_ISNULL) != 0;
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
	/* blocks from the first node page on: node pages, and vector pages of later inserts */
	so->sweep_pages = (double) Max(RelationGetNumberOfBlocks(scan->indexRelation), so->meta.node_first) -
		so->meta.node_first;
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
	}
	so->started = true;
	pgstat_count_index_scan(scan->indexRelation);
	MemoryContextSwitchTo(oldctx);
}

/* Whether the nearest ready row can be returned now. */
static bool
ready_is_safe(DiskannScanOpaque so)
{
	ReadyRow   *top = &so->ready[0];

	if (so->npending > 0)
	{
		float		lb = lower_bound(so, so->pending[0]);

		/* an unrescored candidate could still be nearer, or a NaN */
		if (top->rank != RANK_NUMBER || top->distance > lb)
			return false;
	}
	if (so->swept)
		return true;
	/* rows beyond the converged list wait for the list to grow */
	return top->rank == RANK_NUMBER && top->distance <= diskann_search_threshold(&so->search);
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
		CHECK_FOR_INTERRUPTS();
		if (so->nready > 0 && ready_is_safe(so))
		{
			*row = ready_pop(so);
			if (so->emitted_any && row_strictly_before(row, &so->last))
			{
				so->skipped++;
				continue;
			}
			found = true;
			break;
		}
		if (so->npending > 0 && (so->swept || within_list(so, so->pending[0])))
		{
			release(scan, pending_pop(so));
			continue;
		}
		/*
		 * A walk with a list twice as long reads about twice the pages, in
		 * no order and ever farther from the query, where it finds rows in
		 * a poor order (those found too late are skipped).  A sweep reads
		 * every node page once, in order, and misses none: the walk goes on
		 * only while it would read fewer pages than that.
		 */
		if (!so->swept && !diskann_search_exhausted(&so->search) &&
			so->list_size < so->first_list_size * WALK_MAX_GROWTH &&
			(double) so->search.pages_read * 2 * WALK_PAGE_COST < so->sweep_pages)
		{
			so->list_size *= 2;
			diskann_search_converge(&so->search, so->list_size);
			absorb(so);
			continue;
		}
		if (!so->swept)
		{
			sweep(scan);
			continue;
		}
		if (so->npending > 0)
		{
			release(scan, pending_pop(so));
			continue;
		}
		if (so->nready > 0)
		{
			*row = ready_pop(so);
			if (so->emitted_any && row_strictly_before(row, &so->last))
			{
				so->skipped++;
				continue;
			}
			found = true;
		}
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
	so->started = false;
	so->swept = false;
	so->exact_mode = false;
	so->query = NULL;
	so->absorbed = 0;
	so->npending = 0;
	so->nready = 0;
	so->emitted_any = false;
	so->skipped = 0;
	so->rescored = 0;
	so->returned = 0;
	so->vecbuf = NULL;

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

	if (scan->numberOfOrderBys != 1)
		elog(ERROR, "diskann index scans need exactly one ORDER BY distance");
	if (!ScanDirectionIsForward(dir))
		elog(ERROR, "diskann index scans only go forward");

	if (!so->started)
		start_scan(scan);
	if (!next_row(scan, &row))
		return false;

	scan->xs_heaptid = row.heaptid;
	scan->xs_recheck = false;
	scan->xs_recheckorderby = row.recheck;
	if (row.rank == RANK_NULL)
	{
		scan->xs_orderbyvals[0] = (Datum) 0;
		scan->xs_orderbynulls[0] = true;
	}
	else
	{
		scan->xs_orderbyvals[0] = Float8GetDatum(row.rank == RANK_NAN ? get_float8_nan() : row.distance);
		scan->xs_orderbynulls[0] = false;
	}
	pgstat_count_index_tuples(scan->indexRelation, 1);
	return true;
}

void
diskann_endscan(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;

	if (so->started)
		elog(DEBUG1, "diskann scan: %lld rows, %d nodes met, %lld expanded, %lld pages read, %lld vectors read, %lld skipped, list %d%s",
			 (long long) so->returned, so->search.nnodes, (long long) so->search.expansions,
			 (long long) so->search.pages_read, (long long) so->rescored,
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
 * distance (a tenth of the operator's, which also reads the row); each row
 * returned then reads its exact vector (a buffer visit) for its distance.
 * The walk yields about list size x WALK_MAX_GROWTH rows; a query that needs
 * more (a LIMIT over a filter that keeps a share of the rows, or no LIMIT)
 * pays for a sweep before its next row: each node page once, a code distance
 * and a heap push per node.  That cost comes before the rows, so it is not
 * scaled down by the LIMIT as run costs are: a user owning a fifth of
 * 100,000 rows needs some 5,000 rows for LIMIT 1000 and gets the uid index
 * and a sort, which is faster here, while LIMIT 20 over the same share stays
 * within the walk and takes this index.
 */
/*
 * Rows the scan must return: the LIMIT divided by the share of rows the
 * table's filters keep (those run above the scan), or all without a LIMIT.
 */
static double
rows_wanted(PlannerInfo *root, IndexPath *path)
{
	RelOptInfo *rel = path->indexinfo->rel;
	double		kept;

	if (root->limit_tuples <= 0 || rel->tuples <= 0)
		return path->indexinfo->tuples;
	kept = Max(rel->rows, 1.0) / rel->tuples;
	return Min(root->limit_tuples / Min(kept, 1.0), rel->tuples);
}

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
	double		node_pages;
	double		met;

	*indexSelectivity = 1.0;
	*indexCorrelation = 0.0;
	*indexPages = pages;
	if (path->indexorderbys == NIL)
	{
		*indexStartupCost = disable_cost;
		*indexTotalCost = disable_cost;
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

	/* the node pages' share of the index: the rest are vector pages */
	node_pages = pages;
	if (layout != DISKANN_LAYOUT_PLAIN && dim > 0)
	{
		DiskannGeometry g;

		diskann_geometry(&g, dim, (int) neighbors, layout);
		node_pages = Min(pages, ceil(tuples / Max(g.nodes_per_page, 1)));
	}

	cost_qual_eval_node(&distance_cost, (Node *) linitial(path->indexorderbys), root);
	/* one node: a code distance, without the row the operator reads */
	node_cost = cpu_index_tuple_cost + distance_cost.per_tuple / 10;
	if (tuples <= Min(list_size * neighbors * EXACT_SCAN_FACTOR, EXACT_SCAN_MAX_NODES))
	{
		*indexStartupCost = distance_cost.startup + tuples * node_cost;
		*indexTotalCost = *indexStartupCost + tuples * cpu_operator_cost;
		return;
	}
	met = Min(tuples, list_size * neighbors / 2);
	/* a node met is a buffer visit (cached) and a distance */
	*indexStartupCost = distance_cost.startup +
		met * (node_cost + cpu_operator_cost * 4) +
		Min(tuples, list_size) * distance_cost.per_tuple;
	if (rows_wanted(root, path) > list_size * WALK_MAX_GROWTH)
		*indexStartupCost += node_pages * seq_page_cost +
			tuples * (node_cost + cpu_operator_cost * log2(tuples));
	/* every row: its exact vector and distance */
	*indexTotalCost = *indexStartupCost +
		tuples * (cpu_index_tuple_cost * 4 + distance_cost.per_tuple);
}
