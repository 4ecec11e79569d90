/*
 * diskann_utils.c
 *    Page initialisation, node construction, meta page access and operator
 *    class validation for the diskann index.
 */
#include "postgres.h"

#include <math.h>

#include "access/htup_details.h"
#include "common/pg_prng.h"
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
	opaque->next = InvalidBlockNumber;
}

/* Node geometry of an index with vectors of 'dim' elements. */
void
diskann_geometry(DiskannGeometry *g, int dim, int num_neighbors, int layout)
{
	memset(g, 0, sizeof(*g));
	g->dim = dim;
	g->num_neighbors = num_neighbors;
	g->layout = layout;
	g->body_off = MAXALIGN(sizeof(DiskannNodeData));
	if (layout == DISKANN_LAYOUT_PLAIN)
	{
		g->code_bytes = 0;
		g->code_off = 0;
		g->nbr_off = g->body_off + sizeof(float4) * dim;
	}
	else
	{
		g->code_bytes = sizeof(DiskannCodeElem) * dim;
		g->code_off = g->body_off + sizeof(DiskannCodeHead);
		g->nbr_off = MAXALIGN(g->code_off + g->code_bytes);
	}
	g->slots = DiskannSlots(num_neighbors);
	g->node_size = g->nbr_off + sizeof(ItemPointerData) * g->slots;
	g->nodes_per_page = DiskannPageCapacity / (MAXALIGN(g->node_size) + sizeof(ItemIdData));
}

/*
 * The widest vector an index can hold: a plain node with its neighbour list
 * must fit a page, and so must the mean vector on the meta page.
 */
int
diskann_max_dimensions(int num_neighbors)
{
	Size		node_room = DiskannPageCapacity - sizeof(ItemIdData) -
		MAXALIGN(sizeof(DiskannNodeData)) - sizeof(ItemPointerData) * DiskannSlots(num_neighbors) -
		MAXIMUM_ALIGNOF;
	Size		meta_room = DiskannPageCapacity - offsetof(DiskannMetaPageData, means);

	return (int) (Min(node_room, meta_room) / sizeof(float4));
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
	memset(meta, 0, offsetof(DiskannMetaPageData, means));
	meta->magic = DISKANN_MAGIC;
	meta->version = DISKANN_VERSION;
	meta->dimensions = typmod > 0 ? typmod : 0;
	meta->num_neighbors = opts ? opts->num_neighbors : DISKANN_DEFAULT_NUM_NEIGHBORS;
	meta->search_list_size = opts ? opts->search_list_size : DISKANN_DEFAULT_SEARCH_LIST_SIZE;
	meta->storage_layout = opts ? opts->storage_layout : DISKANN_LAYOUT_MEMORY_OPTIMIZED;
	/* codes are rescored from the heap column; an expression has none */
	if (index->rd_index->indkey.values[0] == 0)
		meta->storage_layout = DISKANN_LAYOUT_PLAIN;
	meta->entry_block = InvalidBlockNumber;
	meta->entry_offset = InvalidOffsetNumber;
	meta->has_means = 0;
	meta->graph_nodes = 0;
	meta->vec_tail = InvalidBlockNumber;
	meta->vec_tail_used = 0;
	meta->entry_list = InvalidBlockNumber;
	meta->entry_count = 0;
	meta->node_first = DISKANN_METAPAGE_BLKNO + 1;
	meta->part_list = InvalidBlockNumber;
	meta->part_count = 0;
	meta->part_end = DISKANN_METAPAGE_BLKNO + 1;
	meta->special_end = DISKANN_METAPAGE_BLKNO + 1;
	meta->build_end = DISKANN_METAPAGE_BLKNO + 1;
	/* never 0, so a zeroed copy never matches */
	meta->build_id = (uint32) (pg_prng_uint64(&pg_global_prng_state) % UINT32_MAX) + 1;
	meta->part_version = 0;
	if (meta->dimensions > 0)
	{
		DiskannGeometry g;

		diskann_check_dimensions(index, meta->dimensions, meta->num_neighbors);
		diskann_geometry(&g, meta->dimensions, meta->num_neighbors, meta->storage_layout);
		meta->node_size = g.node_size;
	}
	((PageHeader) page)->pd_lower = ((char *) meta->means + sizeof(float4) * meta->dimensions) - (char *) page;
}

void
diskann_check_dimensions(Relation index, int dim, int num_neighbors)
{
	int			max = diskann_max_dimensions(num_neighbors);

	if (dim > max)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("vectors of %d dimensions are too wide for diskann index \"%s\"",
						dim, RelationGetRelationName(index)),
				 errdetail("The index stores at most %d dimensions with num_neighbors = %d.",
						   max, num_neighbors)));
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

/*
 * The most node items a page of the index can hold.  Nodes take the size of
 * the index's geometry, except that on a column of undeclared width NULL
 * rows stored before the first vector fixed it took the slots of a
 * zero-width node, and vectors may follow them on the same page.
 */
static int
max_nodes_per_page(Relation index, const DiskannGeometry *geo)
{
	DiskannGeometry zero;

	if (TupleDescAttr(RelationGetDescr(index), 0)->atttypmod > 0)
		return geo->nodes_per_page;
	diskann_geometry(&zero, 0, geo->num_neighbors, geo->layout);
	return Max(zero.nodes_per_page, geo->nodes_per_page);
}

/* Copies what searches need from the meta page (means palloc'd). */
void
diskann_read_meta(Relation index, DiskannMeta *out)
{
	Buffer		buf = ReadBuffer(index, DISKANN_METAPAGE_BLKNO);
	DiskannMetaPage meta;

	LockBuffer(buf, BUFFER_LOCK_SHARE);
	check_metapage(index, BufferGetPage(buf));
	meta = DiskannPageGetMeta(BufferGetPage(buf));
	diskann_geometry(&out->geo, meta->dimensions, meta->num_neighbors, meta->storage_layout);
	out->search_list_size = meta->search_list_size;
	ItemPointerSet(&out->entry, meta->entry_block, meta->entry_offset);
	if (meta->entry_block == InvalidBlockNumber)
		ItemPointerSetInvalid(&out->entry);
	out->graph_nodes = meta->graph_nodes;
	out->entry_list = meta->entry_list;
	out->entry_count = meta->entry_count;
	out->node_first = Max(meta->node_first, DISKANN_METAPAGE_BLKNO + 1);
	out->part_list = meta->part_list;
	out->part_count = meta->part_list == InvalidBlockNumber ? 0 : meta->part_count;
	out->part_end = Max(meta->part_end, out->node_first);
	out->special_end = Max(meta->special_end, out->part_end);
	out->build_end = Max(meta->build_end, out->special_end);
	out->build_id = meta->build_id;
	out->part_version = meta->part_version;
	out->means = NULL;
	out->mean_sq = 0.0f;
	if (meta->has_means && meta->dimensions > 0)
	{
		double		sq = 0.0;

		out->means = palloc(sizeof(float4) * meta->dimensions);
		memcpy(out->means, meta->means, sizeof(float4) * meta->dimensions);
		for (uint32 i = 0; i < meta->dimensions; i++)
			sq += (double) out->means[i] * out->means[i];
		out->mean_sq = (float) sq;
	}
	out->heap_attnum = index->rd_index->indkey.values[0];
	out->slots_per_page = max_nodes_per_page(index, &out->geo);
	UnlockReleaseBuffer(buf);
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
		GenericXLogState *state;
		Page		page;
		DiskannMetaPage m;
		DiskannGeometry g;

		diskann_check_dimensions(index, dim, meta->num_neighbors);
		state = GenericXLogStart(index);
		page = GenericXLogRegisterBuffer(state, buf, 0);
		m = DiskannPageGetMeta(page);
		m->dimensions = dim;
		diskann_geometry(&g, dim, m->num_neighbors, m->storage_layout);
		m->node_size = g.node_size;
		((PageHeader) page)->pd_lower = ((char *) m->means + sizeof(float4) * dim) - (char *) page;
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

/* Points the graph's entry at 'entry' (when it has none, with only_if_unset). */
void
diskann_set_entry(Relation index, ItemPointer entry, bool only_if_unset)
{
	Buffer		buf = ReadBuffer(index, DISKANN_METAPAGE_BLKNO);
	DiskannMetaPage meta;

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	meta = DiskannPageGetMeta(BufferGetPage(buf));
	if (!only_if_unset || meta->entry_block == InvalidBlockNumber)
	{
		GenericXLogState *state = GenericXLogStart(index);
		Page		page = GenericXLogRegisterBuffer(state, buf, 0);
		DiskannMetaPage m = DiskannPageGetMeta(page);

		if (entry && ItemPointerIsValid(entry))
		{
			m->entry_block = ItemPointerGetBlockNumber(entry);
			m->entry_offset = ItemPointerGetOffsetNumber(entry);
		}
		else
		{
			m->entry_block = InvalidBlockNumber;
			m->entry_offset = InvalidOffsetNumber;
		}
		GenericXLogFinish(state);
	}
	UnlockReleaseBuffer(buf);
}

/*
 * A new, exclusively locked page at the end of the index, still unformatted.
 *
 * The relation grows before the buffer lock is taken, so an inserter that
 * looks at the last page can lock this page first and put a node on it;
 * such a page is left to it and the index grows again.
 */
Buffer
diskann_new_buffer(Relation index)
{
	for (;;)
	{
		Buffer		buf;

		LockRelationForExtension(index, ExclusiveLock);
		buf = ReadBuffer(index, P_NEW);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		UnlockRelationForExtension(index, ExclusiveLock);
		if (PageIsNew(BufferGetPage(buf)))
			return buf;
		UnlockReleaseBuffer(buf);
	}
}

/*
 * x / |x| into out.  The scale stays a double: for a vector of subnormal
 * elements (|x| below 3e-39) 1 / |x| is beyond the float range.
 */
void
diskann_unit_vector(const float4 *x, int dim, double norm_sq, float4 *out)
{
	double		inv = norm_sq > 0.0 ? 1.0 / sqrt(norm_sq) : 0.0;

	for (int i = 0; i < dim; i++)
		out[i] = (float4) (x[i] * inv);
}

/*
 * Fills 'node' (meta->geo.node_size bytes) for a vector, without neighbours.
 * A zero vector gets a node outside the graph.
 */
void
diskann_form_node(DiskannNode node, const DiskannMeta *meta, ItemPointer heaptid,
				  const Vector *v)
{
	const DiskannGeometry *g = &meta->geo;

	memset(node, 0, g->node_size);
	node->heaptid = *heaptid;
	node->dim = v->dim;
	node->norm_sq = vector_dot_kernel(v->x, v->x, v->dim);
	if (node->norm_sq == 0.0)
		node->flags = DISKANN_NODE_ZERO;
	if (g->layout == DISKANN_LAYOUT_PLAIN)
		memcpy(DiskannNodeVector(node, g), v->x, sizeof(float4) * v->dim);
	else if (node->norm_sq > 0.0)
	{
		float4	   *unit = palloc(sizeof(float4) * v->dim);

		diskann_unit_vector(v->x, v->dim, node->norm_sq, unit);
		diskann_encode(unit, v->dim, DiskannNodeCodeHead(node, g),
					   DiskannNodeCode(node, g));
		pfree(unit);
	}
}

/* A node outside the graph: a NULL vector (or, with flags, a zero one). */
void
diskann_form_special_node(DiskannNode node, const DiskannMeta *meta, ItemPointer heaptid,
						  uint8 flags)
{
	memset(node, 0, meta->geo.node_size);
	node->heaptid = *heaptid;
	node->flags = flags;
}

/* The node's unit vector: exact (plain) or as its code stands for it. */
void
diskann_node_unit_vector(DiskannNode node, const DiskannMeta *meta, float4 *out)
{
	const DiskannGeometry *g = &meta->geo;

	if (g->layout == DISKANN_LAYOUT_PLAIN)
		diskann_unit_vector(DiskannNodeVector(node, g), g->dim, node->norm_sq, out);
	else
		diskann_decode(DiskannNodeCodeHead(node, g), DiskannNodeCode(node, g),
					   g->dim, out);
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
