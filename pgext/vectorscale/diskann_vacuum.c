/*
 * diskann_vacuum.c
 *    VACUUM support: removing the nodes of dead heap rows from the graph.
 *
 * Three passes over the index:
 *  1. nodes of dead rows are marked DEAD (NULL and zero-vector nodes, which
 *     have no edges, are freed at once); scans stop returning them but may
 *     still walk through them;
 *  2. every live node with an edge to a DEAD node gets its list repaired:
 *     the dead neighbours are replaced by their own live neighbours and the
 *     list robust-pruned (FreshDiskANN's delete consolidation);
 *  3. DEAD nodes are freed; their slots go to the free space map for inserts.
 * The medoid entry moves to a live neighbour when its node died (sampled
 * entry points are left as they are: a freed or reused slot is only a worse
 * start, see diskann_entries.c).
 *
 * Every page change is a one-page generic WAL record.  A crash between the
 * passes leaves DEAD nodes (skipped by scans; the next vacuum finishes them,
 * as the heap rows are gone by then only after this vacuum completes).
 */
#include "postgres.h"

#include "commands/vacuum.h"
#include "storage/bufmgr.h"
#include "storage/freespace.h"
#include "storage/indexfsm.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"

typedef struct DeadEntry
{
	uint64		key;
	char		status;
} DeadEntry;

#define DT_PREFIX deadset
#define DT_ELEMENT_TYPE DeadEntry
#include "diskann_tidset.h"

#define REPAIR_RETRIES 3

/*
 * Block blkno, exclusively locked, when it is a node page; InvalidBuffer
 * (nothing held) when it is not.
 */
static Buffer
lock_node_page(IndexVacuumInfo *info, BlockNumber blkno)
{
	Buffer		buf;

	vacuum_delay_point();
	buf = ReadBufferExtended(info->index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	if (!DiskannPageIsNode(BufferGetPage(buf)))
	{
		UnlockReleaseBuffer(buf);
		return InvalidBuffer;
	}
	return buf;
}

static bool
is_dead(deadset_hash *dead, ItemPointer tid)
{
	return deadset_lookup_tid(dead, tid) != NULL;
}

/* Pass 1: marks nodes of dead rows; returns how many graph nodes died. */
static int64
mark_dead(IndexVacuumInfo *info, IndexBulkDeleteResult *stats,
		  IndexBulkDeleteCallback callback, void *callback_state, deadset_hash *dead)
{
	Relation	index = info->index;
	BlockNumber nblocks = RelationGetNumberOfBlocks(index);
	int64		ndead = 0;

	for (BlockNumber blkno = DISKANN_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		OffsetNumber hits[MaxOffsetNumber];
		int			nhits = 0;
		Buffer		buf;
		Page		page;
		OffsetNumber maxoff;

		buf = lock_node_page(info, blkno);
		if (!BufferIsValid(buf))
			continue;
		page = BufferGetPage(buf);
		maxoff = PageGetMaxOffsetNumber(page);
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
		{
			DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));

			if (node->flags & DISKANN_NODE_FREE)
				continue;
			if (node->flags & DISKANN_NODE_DEAD)
			{
				/* left by an interrupted vacuum */
				ItemPointerData tid;
				bool		found;

				ItemPointerSet(&tid, blkno, off);
				deadset_insert_tid(dead, &tid, &found);
				ndead++;
				continue;
			}
			if (callback(&node->heaptid, callback_state))
				hits[nhits++] = off;
			else
				stats->num_index_tuples += 1;
		}
		if (nhits > 0)
		{
			GenericXLogState *state = GenericXLogStart(index);
			Page		gpage = GenericXLogRegisterBuffer(state, buf, 0);

			for (int i = 0; i < nhits; i++)
			{
				DiskannNode node = (DiskannNode) PageGetItem(gpage, PageGetItemId(gpage, hits[i]));

				if (DiskannNodeInGraph(node))
				{
					ItemPointerData tid;
					bool		found;

					node->flags |= DISKANN_NODE_DEAD;
					ItemPointerSet(&tid, blkno, hits[i]);
					deadset_insert_tid(dead, &tid, &found);
					ndead++;
				}
				else
					node->flags = DISKANN_NODE_FREE;
			}
			GenericXLogFinish(state);
			stats->tuples_removed += nhits;
		}
		UnlockReleaseBuffer(buf);
	}
	return ndead;
}

/* Replaces the dead neighbours of one node; false if its list changed meanwhile. */
static bool
repair_node(Relation index, const DiskannMeta *meta, deadset_hash *dead,
			ItemPointer tid, const ItemPointerData *before, int nbefore)
{
	const DiskannGeometry *g = &meta->geo;
	DiskannNodeSet set;
	DiskannCodeQuery cq;
	float4	   *unit = palloc(sizeof(float4) * g->dim);
	ItemPointerData after[DISKANN_MAX_SLOTS];
	int			nafter;
	Buffer		buf;
	Page		page;

	diskann_nodeset_init(&set, meta, g->slots * 4);
	if (!diskann_nodeset_load(&set, index, tid))
		return true;
	diskann_node_unit_vector(DiskannNodeSetGet(&set, 0), meta, unit);
	if (g->layout != DISKANN_LAYOUT_PLAIN)
		diskann_code_query_init(&cq, unit, g->dim);

	/* candidates: live neighbours, and the live neighbours of dead ones */
	for (int i = 0; i < nbefore; i++)
	{
		if (!is_dead(dead, (ItemPointer) &before[i]))
		{
			bool		seen = false;

			for (int k = 0; k < set.n && !seen; k++)
				seen = ItemPointerEquals(&set.tids[k], (ItemPointer) &before[i]);
			if (!seen)
				diskann_nodeset_load(&set, index, (ItemPointer) &before[i]);
			continue;
		}
		/* a dead node keeps its list until pass 3 */
		buf = ReadBuffer(index, ItemPointerGetBlockNumber(&before[i]));
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		{
			DiskannNode dn = (DiskannNode) PageGetItem(page, PageGetItemId(page, ItemPointerGetOffsetNumber(&before[i])));
			int			n = Min(dn->nneighbors, g->slots);
			ItemPointerData second[DISKANN_MAX_SLOTS];

			memcpy(second, DiskannNodeNeighbors(dn, g), sizeof(ItemPointerData) * n);
			UnlockReleaseBuffer(buf);
			for (int k = 0; k < n; k++)
			{
				bool		seen = is_dead(dead, &second[k]);

				for (int m = 0; m < set.n && !seen; m++)
					seen = ItemPointerEquals(&set.tids[m], &second[k]);
				if (!seen)
					diskann_nodeset_load(&set, index, &second[k]);
			}
		}
	}

	nafter = diskann_prune_around_first(&set, unit, &cq, g->num_neighbors, after);
	return diskann_swap_neighbors(index, g, tid, before, nbefore, after, nafter) !=
		DISKANN_SWAP_CHANGED;
}

/* Pass 2: repairs every live node that points at a dead one. */
static void
repair_edges(IndexVacuumInfo *info, const DiskannMeta *meta, deadset_hash *dead)
{
	Relation	index = info->index;
	const DiskannGeometry *g = &meta->geo;
	BlockNumber nblocks = RelationGetNumberOfBlocks(index);
	MemoryContext ctx = AllocSetContextCreate(CurrentMemoryContext, "diskann repair",
											  ALLOCSET_DEFAULT_SIZES);

	for (BlockNumber blkno = DISKANN_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		OffsetNumber maxoff;

		vacuum_delay_point();
		maxoff = MaxOffsetNumber;
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
		{
			Buffer		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
			Page		page;
			DiskannNode node;
			ItemPointerData before[DISKANN_MAX_SLOTS];
			int			nbefore = 0;
			bool		needs = false;
			ItemPointerData tid;

			LockBuffer(buf, BUFFER_LOCK_SHARE);
			page = BufferGetPage(buf);
			if (!DiskannPageIsNode(page) || off > PageGetMaxOffsetNumber(page))
			{
				UnlockReleaseBuffer(buf);
				break;
			}
			maxoff = PageGetMaxOffsetNumber(page);
			node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));
			if (DiskannNodeInGraph(node) && !(node->flags & DISKANN_NODE_DEAD))
			{
				nbefore = Min(node->nneighbors, g->slots);
				memcpy(before, DiskannNodeNeighbors(node, g), sizeof(ItemPointerData) * nbefore);
				for (int i = 0; i < nbefore && !needs; i++)
					needs = is_dead(dead, &before[i]);
			}
			UnlockReleaseBuffer(buf);
			if (!needs)
				continue;

			ItemPointerSet(&tid, blkno, off);
			for (int attempt = 0; attempt < REPAIR_RETRIES; attempt++)
			{
				MemoryContext old = MemoryContextSwitchTo(ctx);
				bool		done = repair_node(index, meta, dead, &tid, before, nbefore);

				MemoryContextSwitchTo(old);
				MemoryContextReset(ctx);
				if (done)
					break;
				/* reread the list that changed under us */
				buf = ReadBuffer(index, blkno);
				LockBuffer(buf, BUFFER_LOCK_SHARE);
				page = BufferGetPage(buf);
				node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));
				nbefore = Min(node->nneighbors, g->slots);
				memcpy(before, DiskannNodeNeighbors(node, g), sizeof(ItemPointerData) * nbefore);
				UnlockReleaseBuffer(buf);
			}
		}
	}
	MemoryContextDelete(ctx);
}

/* Pass 3: frees dead slots; returns a live node near the old entry if it died. */
static void
free_dead(IndexVacuumInfo *info, const DiskannMeta *meta, deadset_hash *dead)
{
	Relation	index = info->index;
	BlockNumber nblocks = RelationGetNumberOfBlocks(index);
	ItemPointerData new_entry;
	bool		entry_dead = ItemPointerIsValid(&meta->entry) &&
		is_dead(dead, (ItemPointer) &meta->entry);

	ItemPointerSetInvalid(&new_entry);
	for (BlockNumber blkno = DISKANN_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		Page		page;
		OffsetNumber maxoff;
		OffsetNumber hits[MaxOffsetNumber];
		int			nhits = 0;

		buf = lock_node_page(info, blkno);
		if (!BufferIsValid(buf))
			continue;
		page = BufferGetPage(buf);
		maxoff = PageGetMaxOffsetNumber(page);
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
		{
			DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));

			if (node->flags & DISKANN_NODE_DEAD)
				hits[nhits++] = off;
			else if (entry_dead && !ItemPointerIsValid(&new_entry) && DiskannNodeInGraph(node))
				ItemPointerSet(&new_entry, blkno, off);
		}
		if (nhits > 0)
		{
			GenericXLogState *state = GenericXLogStart(index);
			Page		gpage = GenericXLogRegisterBuffer(state, buf, 0);

			for (int i = 0; i < nhits; i++)
			{
				ItemId		iid = PageGetItemId(gpage, hits[i]);

				DiskannNode node = (DiskannNode) PageGetItem(gpage, iid);
				DiskannCodeHead head = {0};
				bool		has_vector = meta->geo.layout != DISKANN_LAYOUT_PLAIN &&
					ItemIdGetLength(iid) >= meta->geo.node_size;

				/* the slot's vector space goes to whichever node takes the slot */
				if (has_vector)
					head = *DiskannNodeCodeHead(node, &meta->geo);
				memset(node, 0, ItemIdGetLength(iid));
				node->flags = DISKANN_NODE_FREE;
				if (has_vector)
				{
					DiskannNodeCodeHead(node, &meta->geo)->vec_block = head.vec_block;
					DiskannNodeCodeHead(node, &meta->geo)->vec_offset = head.vec_offset;
				}
			}
			GenericXLogFinish(state);
		}
		UnlockReleaseBuffer(buf);
	}
	if (entry_dead)
		diskann_set_entry(index, &new_entry, false);
}

IndexBulkDeleteResult *
diskann_bulkdelete(IndexVacuumInfo *info, IndexBulkDeleteResult *stats,
				   IndexBulkDeleteCallback callback, void *callback_state)
{
	Relation	index = info->index;
	deadset_hash *dead;
	DiskannMeta meta;

	if (stats == NULL)
		stats = (IndexBulkDeleteResult *) palloc0(sizeof(IndexBulkDeleteResult));
	dead = deadset_create(CurrentMemoryContext, 1024, NULL);
	if (mark_dead(info, stats, callback, callback_state, dead) > 0)
	{
		diskann_read_meta(index, &meta);
		repair_edges(info, &meta, dead);
		free_dead(info, &meta, dead);
	}
	deadset_destroy(dead);
	stats->num_pages = RelationGetNumberOfBlocks(index);
	stats->estimated_count = false;
	return stats;
}

/*
 * Counts the nodes (when no bulk delete ran) and records pages with free
 * slots or room in the free space map, so inserts reuse them.
 */
IndexBulkDeleteResult *
diskann_vacuumcleanup(IndexVacuumInfo *info, IndexBulkDeleteResult *stats)
{
	Relation	index = info->index;
	BlockNumber nblocks;
	bool		count = stats == NULL;

	if (info->analyze_only)
		return stats;

	nblocks = RelationGetNumberOfBlocks(index);
	if (stats == NULL)
		stats = (IndexBulkDeleteResult *) palloc0(sizeof(IndexBulkDeleteResult));
	for (BlockNumber blkno = DISKANN_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		Buffer		buf;
		Page		page;
		Size		freespace = 0;

		vacuum_delay_point();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (DiskannPageIsNode(page))
		{
			OffsetNumber maxoff = PageGetMaxOffsetNumber(page);
			Size		slot = 0;

			for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
			{
				ItemId		iid = PageGetItemId(page, off);
				DiskannNode node = (DiskannNode) PageGetItem(page, iid);

				if (node->flags & DISKANN_NODE_FREE)
					slot = Max(slot, ItemIdGetLength(iid));
				else if (count)
					stats->num_index_tuples += 1;
			}
			/* any free slot makes the page a candidate; inserts check */
			freespace = slot > 0 ? DiskannPageCapacity : PageGetFreeSpace(page);
		}
		else if (PageIsNew(page))
			freespace = DiskannPageCapacity;	/* extended, never used */
		UnlockReleaseBuffer(buf);
		RecordPageWithFreeSpace(index, blkno, freespace);
	}
	IndexFreeSpaceMapVacuum(index);
	stats->num_pages = nblocks;
	stats->estimated_count = false;
	return stats;
}
