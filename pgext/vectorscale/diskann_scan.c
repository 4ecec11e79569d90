/*
 * diskann_scan.c
 *    Index scans: ORDER BY embedding <=> query, in ascending exact distance.
 *
 * The first call of amgettuple reads every node, computes its distance to
 * the query and arranges the (TID, distance) pairs as a binary min-heap
 * (linear time).  Each call then pops the nearest remaining pair, so rows
 * keep coming for as long as the executor asks (a filter above the scan
 * still gets its LIMIT) while a LIMIT k query pays only k log n for order.
 * As in a sort, zero vectors (NaN distance) come after all others, and rows
 * with a NULL vector (NULL distance) last of all.
 */
#include "postgres.h"

#include <math.h>

#include "access/relscan.h"
#include "catalog/pg_type.h"
#include "optimizer/cost.h"
#include "optimizer/optimizer.h"
#include "pgstat.h"
#include "storage/bufmgr.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"

/* Ranks of candidates: numbers, then NaN, then NULL. */
#define RANK_NUMBER 0
#define RANK_NAN	1
#define RANK_NULL	2

typedef struct DiskannCandidate
{
	double		distance;
	ItemPointerData heaptid;
	uint8		rank;
} DiskannCandidate;

typedef struct DiskannScanOpaqueData
{
	MemoryContext scanctx;		/* everything below; reset on rescan */
	bool		loaded;			/* candidates computed for this query */
	bool		query_null;		/* ORDER BY col <=> NULL */
	Vector	   *query;
	double		query_norm_sq;
	DiskannCandidate *heap;		/* binary min-heap of the candidates */
	int64		nheap;
	int64		capacity;
} DiskannScanOpaqueData;

typedef DiskannScanOpaqueData *DiskannScanOpaque;

/* a comes before b: lower rank, smaller distance, ties by TID for stability */
static inline bool
candidate_before(const DiskannCandidate *a, const DiskannCandidate *b)
{
	if (a->rank != b->rank)
		return a->rank < b->rank;
	if (a->distance < b->distance)
		return true;
	if (a->distance > b->distance)
		return false;
	return ItemPointerCompare((ItemPointer) &a->heaptid, (ItemPointer) &b->heaptid) < 0;
}

static void
sift_down(DiskannCandidate *heap, int64 n, int64 i)
{
	DiskannCandidate item = heap[i];

	for (;;)
	{
		int64		child = 2 * i + 1;

		if (child >= n)
			break;
		if (child + 1 < n && candidate_before(&heap[child + 1], &heap[child]))
			child++;
		if (!candidate_before(&heap[child], &item))
			break;
		heap[i] = heap[child];
		i = child;
	}
	heap[i] = item;
}

static void
add_candidate(DiskannScanOpaque so, ItemPointer tid, double distance, uint8 rank)
{
	if (so->nheap == so->capacity)
	{
		so->capacity *= 2;
		so->heap = repalloc_huge(so->heap, sizeof(DiskannCandidate) * so->capacity);
	}
	so->heap[so->nheap].distance = distance;
	so->heap[so->nheap].heaptid = *tid;
	so->heap[so->nheap].rank = rank;
	so->nheap++;
}

/* Scores every node of the index against the query. */
static void
load_candidates(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;
	Relation	index = scan->indexRelation;
	BlockNumber nblocks = RelationGetNumberOfBlocks(index);
	BufferAccessStrategy bas = NULL;
	MemoryContext oldctx = MemoryContextSwitchTo(so->scanctx);
	int			dim = so->query_null ? 0 : so->query->dim;

	/* like a sequential scan: a big index must not flush shared buffers */
	if (nblocks > (BlockNumber) (NBuffers / 4))
		bas = GetAccessStrategy(BAS_BULKREAD);

	so->capacity = 1024;
	so->heap = palloc(sizeof(DiskannCandidate) * so->capacity);
	so->nheap = 0;

	for (BlockNumber blkno = DISKANN_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		Page		page;
		OffsetNumber maxoff;

		CHECK_FOR_INTERRUPTS();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, bas);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (PageIsNew(page) || DiskannPageIsMeta(page))
		{
			UnlockReleaseBuffer(buf);
			continue;
		}

		maxoff = PageGetMaxOffsetNumber(page);
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
		{
			DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));
			double		distance;

			if (node->flags & DISKANN_NODE_DELETED)
				continue;
			if (so->query_null || (node->flags & DISKANN_NODE_NULL))
			{
				add_candidate(so, &node->heaptid, 0.0, RANK_NULL);
				continue;
			}
			if (node->dim != dim)
				ereport(ERROR,
						(errcode(ERRCODE_DATA_EXCEPTION),
						 errmsg("different vector dimensions %d and %d", node->dim, dim)));
			distance = vector_cosine_from_parts(vector_dot_kernel(node->vec, so->query->x, dim),
												node->norm_sq, so->query_norm_sq);
			add_candidate(so, &node->heaptid, distance,
						  isnan(distance) ? RANK_NAN : RANK_NUMBER);
		}
		UnlockReleaseBuffer(buf);
	}
	if (bas)
		FreeAccessStrategy(bas);

	for (int64 i = so->nheap / 2 - 1; i >= 0; i--)
		sift_down(so->heap, so->nheap, i);
	so->loaded = true;
	pgstat_count_index_scan(index);
	pgstat_count_index_tuples(index, so->nheap);
	MemoryContextSwitchTo(oldctx);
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
	so->loaded = false;
	so->heap = NULL;
	so->nheap = 0;
	so->query = NULL;

	if (scankey && scan->numberOfKeys > 0)
		memmove(scan->keyData, scankey, scan->numberOfKeys * sizeof(ScanKeyData));
	if (orderbys && scan->numberOfOrderBys > 0)
		memmove(scan->orderByData, orderbys, scan->numberOfOrderBys * sizeof(ScanKeyData));
}

bool
diskann_gettuple(IndexScanDesc scan, ScanDirection dir)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;

	if (scan->numberOfOrderBys != 1)
		elog(ERROR, "diskann index scans need exactly one ORDER BY distance");
	if (!ScanDirectionIsForward(dir))
		elog(ERROR, "diskann index scans only go forward");

	if (!so->loaded)
	{
		ScanKey		key = &scan->orderByData[0];

		if (key->sk_strategy != DISKANN_COSINE_STRATEGY)
			elog(ERROR, "unsupported diskann ordering strategy %d", key->sk_strategy);
		so->query_null = (key->sk_flags & SK_ISNULL) != 0;
		if (!so->query_null)
		{
			MemoryContext oldctx = MemoryContextSwitchTo(so->scanctx);

			so->query = DatumGetVector(key->sk_argument);
			so->query_norm_sq = vector_dot_kernel(so->query->x, so->query->x, so->query->dim);
			MemoryContextSwitchTo(oldctx);
		}
		load_candidates(scan);
	}

	if (so->nheap == 0)
		return false;

	scan->xs_heaptid = so->heap[0].heaptid;
	scan->xs_recheck = false;
	scan->xs_recheckorderby = false;
	if (so->heap[0].rank == RANK_NULL)
	{
		scan->xs_orderbyvals[0] = (Datum) 0;
		scan->xs_orderbynulls[0] = true;
	}
	else
	{
		scan->xs_orderbyvals[0] = Float8GetDatum(so->heap[0].distance);
		scan->xs_orderbynulls[0] = false;
	}

	so->nheap--;
	if (so->nheap > 0)
	{
		so->heap[0] = so->heap[so->nheap];
		sift_down(so->heap, so->nheap, 0);
	}
	return true;
}

void
diskann_endscan(IndexScanDesc scan)
{
	DiskannScanOpaque so = (DiskannScanOpaque) scan->opaque;

	MemoryContextDelete(so->scanctx);
	pfree(so);
	scan->opaque = NULL;
}

/*
 * The whole index is read and every node scored before the first row comes
 * out, so nearly all of the cost is startup cost.
 *
 * The index pages are not charged: they hold the vectors, which any plan
 * ordering by distance has to read, and a sequential scan is not charged for
 * them either, since wide vectors live in the TOAST table, outside the heap
 * pages the planner counts.  Scoring one node is a single dot product with
 * the query where the distance operator computes three sums (and detoasts a
 * heap value), so a node is charged a third of the operator's cost.  A
 * selective filter above the scan still makes a sequential scan cheaper, as
 * the planner then expects to fetch most of the table through the index.
 * Without an ORDER BY distance the index is useless.
 */
void
diskann_costestimate(PlannerInfo *root, IndexPath *path, double loop_count,
					 Cost *indexStartupCost, Cost *indexTotalCost,
					 Selectivity *indexSelectivity, double *indexCorrelation,
					 double *indexPages)
{
	double		pages = path->indexinfo->pages;
	double		tuples = path->indexinfo->tuples;
	QualCost	distance_cost;

	*indexSelectivity = 1.0;
	*indexCorrelation = 0.0;
	*indexPages = pages;
	if (path->indexorderbys == NIL)
	{
		*indexStartupCost = disable_cost;
		*indexTotalCost = disable_cost;
		return;
	}

	cost_qual_eval_node(&distance_cost, (Node *) linitial(path->indexorderbys), root);
	*indexStartupCost = distance_cost.startup +
		tuples * (cpu_index_tuple_cost + distance_cost.per_tuple / 3);
	*indexTotalCost = *indexStartupCost + tuples * cpu_operator_cost;
}
