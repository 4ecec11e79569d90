/*
 * diskann_build.c
 *    CREATE INDEX / REINDEX for the diskann index.
 *
 * The table is scanned once; nodes are collected on a private page that is
 * written out (WAL-logged as a full page image) each time it fills up, so
 * memory use stays at one page whatever the size of the table.
 */
#include "postgres.h"

#include "access/tableam.h"
#include "catalog/index.h"
#include "commands/progress.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "storage/smgr.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"

typedef struct DiskannBuildState
{
	Relation	index;
	int			dim;			/* width of every vector, 0 until known */
	int64		indtuples;		/* nodes written so far */
	PGAlignedBlock page;		/* node page being filled */
	bool		page_has_items;
	DiskannNode node;			/* scratch node, room for the widest node */
	MemoryContext tmpctx;		/* reset after every heap tuple */
} DiskannBuildState;

static void
flush_page(DiskannBuildState *bs)
{
	Buffer		buf = diskann_new_buffer(bs->index);
	GenericXLogState *state = GenericXLogStart(bs->index);
	Page		page = GenericXLogRegisterBuffer(state, buf, GENERIC_XLOG_FULL_IMAGE);

	memcpy(page, bs->page.data, BLCKSZ);
	GenericXLogFinish(state);
	UnlockReleaseBuffer(buf);

	diskann_init_page(bs->page.data, DISKANN_PAGE_NODE);
	bs->page_has_items = false;
}

static void
build_callback(Relation index, ItemPointer tid, Datum *values, bool *isnull,
			   bool tupleIsAlive, void *state)
{
	DiskannBuildState *bs = (DiskannBuildState *) state;
	MemoryContext oldctx;
	Vector	   *v;
	Size		size;

	oldctx = MemoryContextSwitchTo(bs->tmpctx);
	if (isnull[0])
		size = diskann_form_null_node(bs->node, tid);
	else
	{
		v = DatumGetVector(values[0]);
		if (bs->dim == 0)
		{
			diskann_check_dimensions(index, v->dim);
			bs->dim = v->dim;
		}
		if (v->dim != bs->dim)
			ereport(ERROR,
					(errcode(ERRCODE_DATA_EXCEPTION),
					 errmsg("expected %d dimensions, not %d", bs->dim, v->dim)));
		size = diskann_form_node(bs->node, tid, v);
	}

	if (PageGetFreeSpace(bs->page.data) < MAXALIGN(size))
		flush_page(bs);
	if (PageAddItem(bs->page.data, (Item) bs->node, size, InvalidOffsetNumber,
					false, false) == InvalidOffsetNumber)
		elog(ERROR, "failed to add node to diskann index \"%s\"",
			 RelationGetRelationName(index));
	bs->page_has_items = true;
	bs->indtuples++;
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_DONE, bs->indtuples);

	MemoryContextSwitchTo(oldctx);
	MemoryContextReset(bs->tmpctx);
}

IndexBuildResult *
diskann_build(Relation heap, Relation index, IndexInfo *indexInfo)
{
	DiskannBuildState bs;
	IndexBuildResult *result;
	Buffer		metabuf;
	GenericXLogState *state;
	Page		metapage;
	double		reltuples;

	if (RelationGetNumberOfBlocks(index) != 0)
		elog(ERROR, "index \"%s\" already contains data", RelationGetRelationName(index));

	metabuf = diskann_new_buffer(index);
	Assert(BufferGetBlockNumber(metabuf) == DISKANN_METAPAGE_BLKNO);
	state = GenericXLogStart(index);
	metapage = GenericXLogRegisterBuffer(state, metabuf, GENERIC_XLOG_FULL_IMAGE);
	diskann_fill_metapage(index, metapage);
	memset(&bs, 0, sizeof(bs));
	bs.dim = DiskannPageGetMeta(metapage)->dimensions;
	GenericXLogFinish(state);
	UnlockReleaseBuffer(metabuf);

	bs.index = index;
	bs.tmpctx = AllocSetContextCreate(CurrentMemoryContext, "diskann build tuple",
									  ALLOCSET_DEFAULT_SIZES);
	bs.node = palloc(DiskannPageCapacity);
	diskann_init_page(bs.page.data, DISKANN_PAGE_NODE);

	pgstat_progress_update_param(PROGRESS_CREATEIDX_SUBPHASE, DISKANN_PHASE_LOAD);
	if (heap->rd_rel->reltuples > 0)
		pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_TOTAL,
									 (int64) heap->rd_rel->reltuples);

	/* progress = true: heap blocks scanned show as blocks_done/blocks_total */
	reltuples = table_index_build_scan(heap, index, indexInfo, true, true,
									   build_callback, &bs, NULL);
	if (bs.page_has_items)
		flush_page(&bs);

	/* a column without declared width: the width seen in the data */
	if (bs.dim > 0 && diskann_metapage_dimensions(index) == 0)
		diskann_set_dimensions(index, bs.dim);

	MemoryContextDelete(bs.tmpctx);
	pfree(bs.node);

	result = (IndexBuildResult *) palloc(sizeof(IndexBuildResult));
	result->heap_tuples = reltuples;
	result->index_tuples = (double) bs.indtuples;
	return result;
}

/* The init fork of an unlogged index: just the meta page. */
void
diskann_buildempty(Relation index)
{
	PGAlignedBlock metapage;
	SMgrRelation srel = RelationGetSmgr(index);

	diskann_fill_metapage(index, metapage.data);
	PageSetChecksumInplace(metapage.data, DISKANN_METAPAGE_BLKNO);
	smgrwrite(srel, INIT_FORKNUM, DISKANN_METAPAGE_BLKNO, metapage.data, true);
	log_newpage(&srel->smgr_rnode.node, INIT_FORKNUM, DISKANN_METAPAGE_BLKNO,
				metapage.data, true);
	smgrimmedsync(srel, INIT_FORKNUM);
}

char *
diskann_buildphasename(int64 phasenum)
{
	switch (phasenum)
	{
		case PROGRESS_CREATEIDX_SUBPHASE_INITIALIZE:
			return "initializing";
		case DISKANN_PHASE_LOAD:
			return "loading tuples";
		default:
			return NULL;
	}
}
