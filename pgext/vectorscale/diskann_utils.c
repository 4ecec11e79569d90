/*
 * diskann_utils.c
 *    Page initialisation, node construction, meta page access and operator
 *    class validation for the diskann index.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/pg_amop.h"
#include "catalog/pg_opclass.h"
#include "fmgr.h"
#include "storage/bufpage.h"
#include "storage/lmgr.h"
#include "utils/catcache.h"
#include "utils/rel.h"
#include "utils/syscache.h"

#include "diskann.h"

void
diskann_init_page(Page page, uint16 flags)
{
	DiskannPageOpaque opaque;

	PageInit(page, BLCKSZ, sizeof(DiskannPageOpaqueData));
	opaque = DiskannPageGetOpaque(page);
	opaque->flags = flags;
	opaque->page_id = DISKANN_PAGE_ID;
}

/* Writes a fresh meta page reflecting the index's options into 'page'. */
void
diskann_fill_metapage(Relation index, Page page)
{
	DiskannOptions *opts = (DiskannOptions *) index->rd_options;
	DiskannMetaPage meta;
	int32		typmod = TupleDescAttr(RelationGetDescr(index), 0)->atttypmod;

	diskann_init_page(page, DISKANN_PAGE_META);
	meta = DiskannPageGetMeta(page);
	memset(meta, 0, sizeof(DiskannMetaPageData));
	meta->magic = DISKANN_MAGIC;
	meta->version = DISKANN_VERSION;
	meta->dimensions = typmod > 0 ? typmod : 0;
	meta->num_neighbors = opts ? opts->num_neighbors : DISKANN_DEFAULT_NUM_NEIGHBORS;
	meta->search_list_size = opts ? opts->search_list_size : DISKANN_DEFAULT_SEARCH_LIST_SIZE;
	meta->storage_layout = opts ? opts->storage_layout : DISKANN_LAYOUT_MEMORY_OPTIMIZED;
	meta->neighbor_slots = 0;
	meta->entry_block = InvalidBlockNumber;
	meta->entry_offset = InvalidOffsetNumber;
	((PageHeader) page)->pd_lower = ((char *) meta + sizeof(DiskannMetaPageData)) - (char *) page;

	if (meta->dimensions > 0)
		diskann_check_dimensions(index, meta->dimensions);
}

void
diskann_check_dimensions(Relation index, int dim)
{
	if (dim > DiskannMaxDimensions)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("vectors of %d dimensions are too wide for diskann index \"%s\"",
						dim, RelationGetRelationName(index)),
				 errdetail("The index stores at most %d dimensions.", DiskannMaxDimensions)));
}

static void
check_metapage(Relation index, Page page)
{
	DiskannMetaPage meta = DiskannPageGetMeta(page);

	if (!DiskannPageIsMeta(page) || meta->magic != DISKANN_MAGIC)
		ereport(ERROR,
				(errcode(ERRCODE_INDEX_CORRUPTED),
				 errmsg("index \"%s\" is not a diskann index", RelationGetRelationName(index))));
	if (meta->version != DISKANN_VERSION)
		ereport(ERROR,
				(errcode(ERRCODE_INDEX_CORRUPTED),
				 errmsg("diskann index \"%s\" has format version %u, expected %d",
						RelationGetRelationName(index), meta->version, DISKANN_VERSION),
				 errhint("Rebuild the index with REINDEX.")));
}

int
diskann_metapage_dimensions(Relation index)
{
	Buffer		buf = ReadBuffer(index, DISKANN_METAPAGE_BLKNO);
	int			dim;

	LockBuffer(buf, BUFFER_LOCK_SHARE);
	check_metapage(index, BufferGetPage(buf));
	dim = DiskannPageGetMeta(BufferGetPage(buf))->dimensions;
	UnlockReleaseBuffer(buf);
	return dim;
}

/*
 * Records the vector width on the first insert into an index on a column
 * without declared width, or complains when a vector of another width comes.
 */
void
diskann_set_dimensions(Relation index, int dim)
{
	Buffer		buf = ReadBuffer(index, DISKANN_METAPAGE_BLKNO);
	DiskannMetaPage meta;

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	check_metapage(index, BufferGetPage(buf));
	meta = DiskannPageGetMeta(BufferGetPage(buf));
	if (meta->dimensions == 0)
	{
		GenericXLogState *state = GenericXLogStart(index);
		Page		page = GenericXLogRegisterBuffer(state, buf, 0);

		DiskannPageGetMeta(page)->dimensions = dim;
		GenericXLogFinish(state);
	}
	else if (meta->dimensions != dim)
	{
		int			expected = meta->dimensions;

		UnlockReleaseBuffer(buf);
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("expected %d dimensions, not %d", expected, dim),
				 errdetail("Index \"%s\" holds vectors of %d dimensions.",
						   RelationGetRelationName(index), expected)));
	}
	UnlockReleaseBuffer(buf);
}

/*
 * A new, exclusively locked page at the end of the index.
 *
 * The relation grows before the buffer lock is taken, so an inserter that
 * looks at the last page can lock this page first and put a node on it:
 * whoever gets the page must check PageIsNew() under the lock before
 * formatting it.  Only the build, which no one else writes to, may skip that.
 */
Buffer
diskann_new_buffer(Relation index)
{
	Buffer		buf;

	LockRelationForExtension(index, ExclusiveLock);
	buf = ReadBuffer(index, P_NEW);
	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	UnlockRelationForExtension(index, ExclusiveLock);
	return buf;
}

/* Fills 'node' (room for DiskannNodeSize(v->dim, 0) bytes) and returns its size. */
Size
diskann_form_node(DiskannNode node, ItemPointer heaptid, const Vector *v)
{
	Size		size = DiskannNodeSize(v->dim, 0);

	memset(node, 0, offsetof(DiskannNodeData, vec));
	node->heaptid = *heaptid;
	node->dim = v->dim;
	node->num_neighbors = 0;
	node->norm_sq = vector_dot_kernel(v->x, v->x, v->dim);
	memcpy(node->vec, v->x, sizeof(float4) * v->dim);
	return size;
}

/* A node for a row whose vector is NULL. */
Size
diskann_form_null_node(DiskannNode node, ItemPointer heaptid)
{
	memset(node, 0, offsetof(DiskannNodeData, vec));
	node->heaptid = *heaptid;
	node->flags = DISKANN_NODE_NULL;
	return DiskannNodeSize(0, 0);
}

/*
 * Every member of an operator family must be an ordering operator with a
 * strategy the scan knows how to compute.
 */
bool
diskann_validate(Oid opclassoid)
{
	HeapTuple	classtup;
	Form_pg_opclass classform;
	Oid			opfamilyoid;
	Oid			opcintype;
	CatCList   *oprlist;
	bool		result = true;

	classtup = SearchSysCache1(CLAOID, ObjectIdGetDatum(opclassoid));
	if (!HeapTupleIsValid(classtup))
		elog(ERROR, "cache lookup failed for operator class %u", opclassoid);
	classform = (Form_pg_opclass) GETSTRUCT(classtup);
	opfamilyoid = classform->opcfamily;
	opcintype = classform->opcintype;
	ReleaseSysCache(classtup);

	oprlist = SearchSysCacheList1(AMOPSTRATEGY, ObjectIdGetDatum(opfamilyoid));
	for (int i = 0; i < oprlist->n_members; i++)
	{
		Form_pg_amop op = (Form_pg_amop) GETSTRUCT(&oprlist->members[i]->tuple);

		if (op->amopstrategy < 1 || op->amopstrategy > DISKANN_NSTRATEGIES ||
			op->amoppurpose != AMOP_ORDER || op->amoplefttype != opcintype)
		{
			ereport(INFO,
					(errcode(ERRCODE_INVALID_OBJECT_DEFINITION),
					 errmsg("diskann operator family contains operator %u with unsupported strategy %d or purpose",
							op->amopopr, op->amopstrategy)));
			result = false;
		}
	}
	ReleaseCatCacheList(oprlist);
	return result;
}
