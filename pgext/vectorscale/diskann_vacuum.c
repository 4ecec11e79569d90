/*
 * diskann_vacuum.c
 *    VACUUM support: removing nodes of dead heap tuples and reporting the
 *    space they leave to the free space map.
 */
#include "postgres.h"

#include "commands/vacuum.h"
#include "storage/bufmgr.h"
#include "storage/freespace.h"
#include "storage/indexfsm.h"
#include "utils/rel.h"

#include "diskann.h"

static bool
is_node_page(Page page)
{
	return !PageIsNew(page) && !DiskannPageIsMeta(page);
}

IndexBulkDeleteResult *
diskann_bulkdelete(IndexVacuumInfo *info, IndexBulkDeleteResult *stats,
				   IndexBulkDeleteCallback callback, void *callback_state)
{
	Relation	index = info->index;
	BlockNumber nblocks = RelationGetNumberOfBlocks(index);

	if (stats == NULL)
		stats = (IndexBulkDeleteResult *) palloc0(sizeof(IndexBulkDeleteResult));

	for (BlockNumber blkno = DISKANN_METAPAGE_BLKNO + 1; blkno < nblocks; blkno++)
	{
		OffsetNumber deletable[MaxOffsetNumber];
		int			ndeletable = 0;
		Buffer		buf;
		Page		page;
		OffsetNumber maxoff;
		Size		freespace;

		vacuum_delay_point();
		buf = ReadBufferExtended(index, MAIN_FORKNUM, blkno, RBM_NORMAL, info->strategy);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		page = BufferGetPage(buf);
		if (!is_node_page(page))
		{
			UnlockReleaseBuffer(buf);
			continue;
		}

		maxoff = PageGetMaxOffsetNumber(page);
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
		{
			DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));

			if (callback(&node->heaptid, callback_state))
				deletable[ndeletable++] = off;
			else
				stats->num_index_tuples += 1;
		}

		if (ndeletable > 0)
		{
			GenericXLogState *state = GenericXLogStart(index);
			Page		gpage = GenericXLogRegisterBuffer(state, buf, 0);

			PageIndexMultiDelete(gpage, deletable, ndeletable);
			GenericXLogFinish(state);
			stats->tuples_removed += ndeletable;
		}
		freespace = PageGetFreeSpace(page);
		UnlockReleaseBuffer(buf);
		if (ndeletable > 0)
			RecordPageWithFreeSpace(index, blkno, freespace);
	}

	stats->num_pages = nblocks;
	stats->estimated_count = false;
	return stats;
}

/*
 * Without a preceding bulk delete (nothing to remove) the nodes are counted
 * here, and free space is recorded so inserts can reuse it.
 */
IndexBulkDeleteResult *
diskann_vacuumcleanup(IndexVacuumInfo *info, IndexBulkDeleteResult *stats)
{
	Relation	index = info->index;
	BlockNumber nblocks;

	if (info->analyze_only)
		return stats;

	nblocks = RelationGetNumberOfBlocks(index);
	if (stats == NULL)
	{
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
			if (is_node_page(page))
			{
				stats->num_index_tuples += PageGetMaxOffsetNumber(page);
				freespace = PageGetFreeSpace(page);
			}
			else if (PageIsNew(page))
				freespace = DiskannPageCapacity;	/* extended, never used */
			UnlockReleaseBuffer(buf);
			RecordPageWithFreeSpace(index, blkno, freespace);
		}
	}
	IndexFreeSpaceMapVacuum(index);
	stats->num_pages = nblocks;
	stats->estimated_count = false;
	return stats;
}
