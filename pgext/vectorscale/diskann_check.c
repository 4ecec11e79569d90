/*
 * diskann_check.c
 *    A report on the graph of a diskann index, for tests and for anyone who
 *    wants to know whether inserts and vacuum keep it whole:
 *
 *      SELECT * FROM diskann_graph_stats('items_diskann');
 *
 *    live_nodes          nodes in the graph
 *    unreferenced_nodes  live nodes that no live node lists as a neighbour:
 *                        a walk reaches them only when they are entry points
 *    stale_edges         edges from a live node to a slot that holds no live
 *                        node (freed, dead, or never a node)
 *
 * Scans never depend on these figures for their results (the partitions and
 * the pages added after the build are read anyway); they measure how much of
 * the work the graph walk can do.  One pass over the index under share locks,
 * page by page, so concurrent changes may be counted half-done.
 */
#include "postgres.h"

#include "access/relation.h"
#include "catalog/pg_class.h"
#include "commands/defrem.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "utils/builtins.h"
#include "utils/rel.h"

#include "diskann.h"

typedef struct SlotEntry
{
	uint64		key;
	char		status;
	bool		live;			/* a node in the graph sits here */
	int64		in_edges;		/* edges of live nodes pointing here */
} SlotEntry;

#define DT_PREFIX slots
#define DT_ELEMENT_TYPE SlotEntry
#include "diskann_tidset.h"

static SlotEntry *
slot_entry(slots_hash *slots, ItemPointer tid)
{
	bool		found;
	SlotEntry  *e = slots_insert_tid(slots, tid, &found);

	if (!found)
	{
		e->live = false;
		e->in_edges = 0;
	}
	return e;
}

PG_FUNCTION_INFO_V1(diskann_graph_stats);
Datum
diskann_graph_stats(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	index = relation_open(relid, AccessShareLock);
	BufferAccessStrategy strategy = GetAccessStrategy(BAS_BULKREAD);
	DiskannMeta meta;
	slots_hash *slots;
	slots_iterator it;
	SlotEntry  *e;
	BlockNumber nblocks;
	int64		live = 0,
				unreferenced = 0,
				stale = 0;
	TupleDesc	tupdesc;
	Datum		values[3];
	bool		nulls[3] = {false, false, false};

	if (index->rd_rel->relkind != RELKIND_INDEX ||
		index->rd_rel->relam != get_index_am_oid("diskann", false))
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("\"%s\" is not a diskann index", RelationGetRelationName(index))));
	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "diskann_graph_stats must return a record");
	diskann_read_meta(index, &meta);

	slots = slots_create(CurrentMemoryContext, 1024, NULL);

	nblocks = RelationGetNumberOfBlocks(index);
	for (BlockNumber blkno = DISKANN_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, strategy);
		Page		page;

		CHECK_FOR_INTERRUPTS();
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (DiskannPageIsNode(page))
		{
			OffsetNumber maxoff = PageGetMaxOffsetNumber(page);

			for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
			{
				DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));
				ItemPointerData itid;
				int			n;

				if (!DiskannNodeInGraph(node) || (node->flags & DISKANN_NODE_DEAD))
					continue;
				ItemPointerSet(&itid, blkno, off);
				slot_entry(slots, &itid)->live = true;
				n = Min(node->nneighbors, meta.geo.slots);
				for (int i = 0; i < n; i++)
					slot_entry(slots, &DiskannNodeNeighbors(node, &meta.geo)[i])->in_edges++;
			}
		}
		UnlockReleaseBuffer(buf);
	}
	relation_close(index, AccessShareLock);

	slots_start_iterate(slots, &it);
	while ((e = slots_iterate(slots, &it)) != NULL)
	{
		if (e->live)
		{
			live++;
			if (e->in_edges == 0)
				unreferenced++;
		}
		else
			stale += e->in_edges;
	}
	slots_destroy(slots);
	FreeAccessStrategy(strategy);

	values[0] = Int64GetDatum(live);
	values[1] = Int64GetDatum(unreferenced);
	values[2] = Int64GetDatum(stale);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc), values, nulls)));
}
