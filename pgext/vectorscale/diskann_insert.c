/*
 * diskann_insert.c
 *    Adding one vector to an existing diskann index.
 *
 * A node goes to a page that vacuum reported free space on, else to the last
 * page, else to a new page at the end.
 */
#include "postgres.h"

#include "storage/bufmgr.h"
#include "storage/freespace.h"
#include "storage/indexfsm.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"

/* Adds the node to the exclusively locked 'buf'; 'init' formats the page first. */
static void
add_to_buffer(Relation index, Buffer buf, DiskannNode node, Size size, bool init)
{
	GenericXLogState *state = GenericXLogStart(index);
	Page		page = GenericXLogRegisterBuffer(state, buf,
												 init ? GENERIC_XLOG_FULL_IMAGE : 0);

	if (init)
		diskann_init_page(page, DISKANN_PAGE_NODE);
	if (PageAddItem(page, (Item) node, size, InvalidOffsetNumber,
					false, false) == InvalidOffsetNumber)
	{
		GenericXLogAbort(state);
		elog(ERROR, "failed to add node to diskann index \"%s\"",
			 RelationGetRelationName(index));
	}
	GenericXLogFinish(state);
}

/* Whether the locked page can take a node of 'size' bytes; sets *init for a never-used page. */
static bool
page_fits(Page page, Size size, bool *init)
{
	*init = PageIsNew(page);
	if (*init)
		return true;
	if (DiskannPageIsMeta(page))
		return false;
	return PageGetFreeSpace(page) >= MAXALIGN(size);
}

void
diskann_add_node(Relation index, DiskannNode node, Size size)
{
	Buffer		buf;
	BlockNumber blkno;
	BlockNumber nblocks;
	bool		init;

	/* pages with room left by vacuum; the map may be stale, so check */
	while ((blkno = GetPageWithFreeSpace(index, MAXALIGN(size) + sizeof(ItemIdData))) != InvalidBlockNumber)
	{
		Size		left;

		buf = ReadBuffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		if (page_fits(BufferGetPage(buf), size, &init))
		{
			add_to_buffer(index, buf, node, size, init);
			left = PageGetFreeSpace(BufferGetPage(buf));
			UnlockReleaseBuffer(buf);
			RecordPageWithFreeSpace(index, blkno, left);
			return;
		}
		left = DiskannPageIsMeta(BufferGetPage(buf)) ? 0 : PageGetFreeSpace(BufferGetPage(buf));
		UnlockReleaseBuffer(buf);
		RecordPageWithFreeSpace(index, blkno, left);
	}

	nblocks = RelationGetNumberOfBlocks(index);
	if (nblocks > DISKANN_METAPAGE_BLKNO + 1)
	{
		buf = ReadBuffer(index, nblocks - 1);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		if (page_fits(BufferGetPage(buf), size, &init))
		{
			add_to_buffer(index, buf, node, size, init);
			UnlockReleaseBuffer(buf);
			return;
		}
		UnlockReleaseBuffer(buf);
	}

	/* a concurrent inserter may have taken (and filled) the new page first */
	for (;;)
	{
		buf = diskann_new_buffer(index);
		if (page_fits(BufferGetPage(buf), size, &init))
			break;
		UnlockReleaseBuffer(buf);
	}
	add_to_buffer(index, buf, node, size, init);
	UnlockReleaseBuffer(buf);
}

bool
diskann_insert(Relation index, Datum *values, bool *isnull,
			   ItemPointer ht_ctid, Relation heapRel,
			   IndexUniqueCheck checkUnique, bool indexUnchanged,
			   IndexInfo *indexInfo)
{
	MemoryContext ctx;
	MemoryContext oldctx;
	Vector	   *v;
	DiskannNode node;
	Size		size;

	ctx = AllocSetContextCreate(CurrentMemoryContext, "diskann insert",
								ALLOCSET_DEFAULT_SIZES);
	oldctx = MemoryContextSwitchTo(ctx);

	if (isnull[0])
	{
		node = palloc(DiskannNodeSize(0, 0));
		size = diskann_form_null_node(node, ht_ctid);
	}
	else
	{
		v = DatumGetVector(values[0]);
		diskann_check_dimensions(index, v->dim);
		if (diskann_metapage_dimensions(index) != v->dim)
			diskann_set_dimensions(index, v->dim);
		node = palloc(DiskannNodeSize(v->dim, 0));
		size = diskann_form_node(node, ht_ctid, v);
	}
	diskann_add_node(index, node, size);

	MemoryContextSwitchTo(oldctx);
	MemoryContextDelete(ctx);
	return false;
}
