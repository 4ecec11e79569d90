/*
 * diskann_build.c
 *    CREATE INDEX / REINDEX for the diskann index.
 *
 * The table is scanned once and its vectors kept in memory, as long as they
 * fit in maintenance_work_mem together with the graph: as unit vectors
 * quantised to one signed byte per dimension (with a per-vector scale),
 * which is precise enough to choose edges and a quarter of the memory and
 * memory traffic of floats (plain also keeps the floats it stores).  The graph is then
 * built in memory as Vamana builds it, in two passes, on several threads
 * (diskann_build_graph.c), together with its entry points
 * (diskann_entries.c).  The pages are written out in one pass, each as one
 * WAL record (a full page image).
 *
 * With codes, the rows' exact vectors wait in a temporary file until the
 * partitions are known, and go to the vector pages partition by partition:
 * the rows a scan returns come from the few partitions nearest its query,
 * so their vectors share pages instead of lying wherever the table had them.
 *
 * When the vectors do not fit, the graph is built from those read so far
 * and every further row is added as an insert adds it (slower, but in
 * constant memory); a NOTICE says how much memory the fast path needed.
 */
#include "postgres.h"

#include <math.h>
#include <sys/resource.h>

#include "access/tableam.h"
#include "catalog/index.h"
#include "commands/progress.h"
#include "commands/tablespace.h"
#include "common/pg_prng.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "portability/instr_time.h"
#include "storage/buffile.h"
#include "storage/smgr.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"
#include "diskann_build_graph.h"

typedef struct DiskannBuildState
{
	Relation	index;
	instr_time	started;		/* when the table scan began */
	DiskannMeta meta;
	int			dim;			/* width of every vector, 0 until known */
	int			R;
	int			Rcap;			/* list capacity: R plus slack, as on disk */
	int			L;

	/* vectors of the graph, in scan order */
	int64		n;
	int64		capacity;
	int8	   *qvecs;			/* n x dim unit vectors, quantised */
	float	   *qscale;			/* value of one quantisation step, per vector */
	float4	   *vecs;			/* n x dim as stored in the table (plain only) */
	char	   *codes;			/* n codes of the exact unit vectors (memory_optimized) */
	float8	   *norms;			/* n squared norms (memory_optimized) */
	BufFile    *vecfile;		/* n exact vectors in scan order (memory_optimized),
								 * written to the index in partition order */
	Size		code_size;		/* code head and elements */
	ItemPointerData *heaptids;
	bool		keep_floats;

	/* rows outside the graph: NULL and zero vectors */
	int64		nspecial;
	int64		special_cap;
	ItemPointerData *special_tids;
	uint8	   *special_flags;

	Size		mem_limit;		/* maintenance_work_mem in bytes */
	int			nthreads;		/* threads of the graph build */
	bool		spilled;		/* graph written; further rows are inserted */
	int64		indtuples;
	int64		reltuples_est;
	int64		progress_total; /* rows the progress view shows as total */
	MemoryContext tmpctx;		/* reset after every heap tuple */
	MemoryContext buildctx;		/* lives as long as the build */

	/* graph under construction */
	int32	   *adj;			/* n x Rcap neighbour ids */
	uint16	   *degree;
	int			nentries;		/* entry points: sampled nodes, sign codes */
	int32	   *entries;
	uint64	   *entry_bits;
	int32	   *seed_of;		/* entry nearest each node: its partition's seed */
} DiskannBuildState;

/* The unit vector of build vector i, from its quantised form. */
static void
dequantize(DiskannBuildState *bs, int64 i, float4 *out)
{
	const int8 *q = bs->qvecs + i * bs->dim;

	for (int k = 0; k < bs->dim; k++)
		out[k] = q[k] * bs->qscale[i];
}

static Size
bytes_per_vector(DiskannBuildState *bs, int dim)
{
	return (bs->keep_floats ? sizeof(float4) * dim : bs->code_size + sizeof(float8)) +
		dim + sizeof(float) + sizeof(ItemPointerData) +
		sizeof(int32) * bs->Rcap + sizeof(uint16) +
		DISKANN_BUILD_BYTES_PER_NODE +
		/* partitions: seeds, distances, membership, slots */
		3 * sizeof(int32) + sizeof(float) + 2 * sizeof(int64) +
		/* each build thread's visited marks, expanded list and candidates */
		DISKANN_BUILD_BYTES_PER_NODE_THREAD * bs->nthreads;
}

/* Memory of a NULL or zero row, kept until the graph is written. */
#define SPECIAL_ROW_BYTES (sizeof(ItemPointerData) + sizeof(uint8))

/* Node numbers of the graph build are 32-bit. */
#define MAX_GRAPH_ROWS ((int64) PG_INT32_MAX - 1)

/* Memory the rows read so far take, as maintenance_work_mem counts it. */
static double
build_bytes(DiskannBuildState *bs)
{
	return (double) bs->n * bytes_per_vector(bs, bs->dim) + (double) bs->nspecial * SPECIAL_ROW_BYTES;
}

/*
 * Whether the next row (a graph row when graph_row) would take the build
 * past maintenance_work_mem, or past what its node numbers can count.
 */
static bool
must_spill(DiskannBuildState *bs, bool graph_row)
{
	if (graph_row)
		return bs->n + 1 > MAX_GRAPH_ROWS ||
			build_bytes(bs) + bytes_per_vector(bs, bs->dim) > (double) bs->mem_limit;
	return build_bytes(bs) + SPECIAL_ROW_BYTES > (double) bs->mem_limit;
}

/*
 * Rows done; the total grows with them when the table's estimate was short
 * (and stays 0, unknown, when the table had none).
 */
static void
report_rows_done(DiskannBuildState *bs, int64 done)
{
	if (bs->progress_total > 0 && done > bs->progress_total)
	{
		bs->progress_total = done;
		pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_TOTAL, done);
	}
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_DONE, done);
}

/* The node nearest the mean unit vector; the mean goes to meanf. */
static int64
find_medoid(DiskannBuildState *bs, float4 *meanf)
{
	double	   *mean = palloc0(sizeof(double) * bs->dim);
	float4	   *unit = palloc(sizeof(float4) * bs->dim);
	int64		best = 0;
	float		best_d = INFINITY;

	for (int64 i = 0; i < bs->n; i++)
	{
		dequantize(bs, i, unit);
		for (int k = 0; k < bs->dim; k++)
			mean[k] += unit[k];
	}
	for (int k = 0; k < bs->dim; k++)
		meanf[k] = (float4) (mean[k] / bs->n);
	for (int64 i = 0; i < bs->n; i++)
	{
		float		d;

		dequantize(bs, i, unit);
		d = -diskann_fast_dot(unit, meanf, bs->dim);

		if (d < best_d)
		{
			best_d = d;
			best = i;
		}
	}
	pfree(mean);
	return best;
}

/* Progress of the graph passes, between batches (no build thread runs). */
static void
graph_progress(void *arg, int64 done, int64 total)
{
	CHECK_FOR_INTERRUPTS();
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_DONE, done);
}

static void
build_graph(DiskannBuildState *bs, int64 entry, const float4 *centre)
{
	DiskannGraphBuild gb;
	struct rusage ru0,
				ru1;

	getrusage(RUSAGE_SELF, &ru0);
	pgstat_progress_update_param(PROGRESS_CREATEIDX_SUBPHASE, DISKANN_PHASE_GRAPH);
	/* two passes over the nodes */
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_TOTAL, 2 * bs->n);
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_DONE, 0);

	memset(&gb, 0, sizeof(gb));
	gb.n = bs->n;
	gb.dim = bs->dim;
	gb.R = bs->R;
	gb.Rcap = bs->Rcap;
	gb.L = bs->L;
	gb.qvecs = bs->qvecs;
	gb.qscale = bs->qscale;
	gb.centre = centre;
	gb.medoid = entry;
	gb.nthreads = bs->nthreads;
	gb.adj = bs->adj;
	gb.degree = bs->degree;
	gb.seed_of = bs->seed_of;
	diskann_graph_build(&gb, graph_progress, bs);
	getrusage(RUSAGE_SELF, &ru1);
	elog(DEBUG1, "diskann build: %lld nodes, %d threads, %d entry points, %lld distances (%lld pruning), %.1f s CPU",
		 (long long) bs->n, gb.nthreads, gb.nentries, (long long) gb.distances,
		 (long long) gb.prune_distances,
		 (ru1.ru_utime.tv_sec - ru0.ru_utime.tv_sec) + (ru1.ru_utime.tv_usec - ru0.ru_utime.tv_usec) / 1e6);
	bs->nentries = gb.nentries;
	bs->entries = gb.entries;
	bs->entry_bits = gb.entry_bits;
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_DONE, 2 * bs->n);
}

static void
write_page(Relation index, Page page)
{
	Buffer		buf = diskann_new_buffer(index);
	GenericXLogState *state = GenericXLogStart(index);
	Page		gpage = GenericXLogRegisterBuffer(state, buf, GENERIC_XLOG_FULL_IMAGE);

	memcpy(gpage, page, BLCKSZ);
	GenericXLogFinish(state);
	UnlockReleaseBuffer(buf);
}

static void
add_to_page(Relation index, Page page, DiskannNode node, Size size, ItemPointer expected)
{
	OffsetNumber off = PageAddItem(page, (Item) node, size, InvalidOffsetNumber, false, false);

	if (off == InvalidOffsetNumber || (expected && off != ItemPointerGetOffsetNumber(expected)))
		elog(ERROR, "failed to add node to diskann index \"%s\"", RelationGetRelationName(index));
}

/* The unit vector of build node i as the index keeps it, and its error. */
static float
stored_unit(void *ctx, int64 i, float4 *out)
{
	DiskannBuildState *bs = (DiskannBuildState *) ctx;

	if (bs->keep_floats)
	{
		const float4 *x = bs->vecs + i * bs->dim;

		diskann_unit_vector(x, bs->dim, vector_dot_kernel(x, x, bs->dim), out);
		return 0.0f;
	}
	else
	{
		const char *code = bs->codes + i * bs->code_size;
		const DiskannCodeHead *head = (const DiskannCodeHead *) code;

		diskann_decode(head, (const DiskannCodeElem *) (code + sizeof(DiskannCodeHead)), bs->dim,
					   out);
		return head->err_norm;
	}
}

/*
 * Where each graph node goes: partition by partition, each starting on a
 * page of its own, so a scan reads a partition as a run of whole pages.
 * Returns the slots used (rows outside the graph follow).
 */
static int64
place_nodes(DiskannBuildState *bs, const DiskannPartitionPlan *plan, int64 *pos,
			BlockNumber base, BlockNumber *first, uint32 *npages)
{
	int			npp = bs->meta.geo.nodes_per_page;
	int64	   *next = palloc(sizeof(int64) * Max(plan->nparts, 1));
	int64		page = 0;

	for (int p = 0; p < plan->nparts; p++)
	{
		next[p] = page * npp;
		first[p] = base + (BlockNumber) page;
		npages[p] = (uint32) ((plan->count[p] + npp - 1) / npp);
		page += npages[p];
	}
	for (int64 i = 0; i < bs->n; i++)
		pos[i] = next[plan->part_of[i]]++;
	pfree(next);
	return page * npp;
}

static void
write_node_page(DiskannBuildState *bs, Page page, bool *has_items)
{
	if (*has_items)
		write_page(bs->index, page);
	*has_items = false;
}

/*
 * Appends the exact vectors of the graph's nodes to the vector pages in the
 * order their nodes are written (partition by partition), and records where
 * each went in its code head.
 */
static void
write_vectors(DiskannBuildState *bs, const DiskannPartitionPlan *plan)
{
	Size		len = sizeof(float4) * bs->dim;
	float4	   *x = palloc(len);
	int64	   *order = palloc_extended(sizeof(int64) * Max(bs->n, 1), MCXT_ALLOC_HUGE);

	if (plan->nparts > 0)
	{
		/* counting sort by partition, table order within one, as place_nodes */
		int64	   *next = palloc0(sizeof(int64) * (plan->nparts + 1));

		for (int64 i = 0; i < bs->n; i++)
			next[plan->part_of[i] + 1]++;
		for (int p = 0; p < plan->nparts; p++)
			next[p + 1] += next[p];
		for (int64 i = 0; i < bs->n; i++)
			order[next[plan->part_of[i]]++] = i;
		pfree(next);
	}
	else
		for (int64 i = 0; i < bs->n; i++)
			order[i] = i;

	for (int64 k = 0; k < bs->n; k++)
	{
		int64		i = order[k];

		CHECK_FOR_INTERRUPTS();
		if (BufFileSeek(bs->vecfile, 0, (off_t) i * len, SEEK_SET) != 0 ||
			BufFileRead(bs->vecfile, x, len) != len)
			ereport(ERROR,
					(errcode_for_file_access(),
					 errmsg("could not read vector %lld of diskann build temporary file", (long long) i)));
		diskann_store_vector(bs->index, x, bs->dim, (DiskannCodeHead *) (bs->codes + i * bs->code_size));
	}
	pfree(order);
	pfree(x);
}

/* Writes the in-memory graph, partition by partition, and the rows outside it. */
static void
write_graph(DiskannBuildState *bs, int64 entry, const float4 *centre,
			const DiskannPartitionPlan *plan)
{
	const DiskannGeometry *g = &bs->meta.geo;
	int			npp = g->nodes_per_page;
	PGAlignedBlock page;
	DiskannNode node = palloc0(g->node_size);
	bool		page_has_items = false;
	BlockNumber base;
	BlockNumber entry_list = InvalidBlockNumber;
	BlockNumber part_list = InvalidBlockNumber;
	int64	   *pos = palloc_extended(sizeof(int64) * Max(bs->n, 1), MCXT_ALLOC_HUGE);
	int64	   *at;
	BlockNumber *first = palloc(sizeof(BlockNumber) * Max(plan->nparts, 1));
	uint32	   *npages = palloc(sizeof(uint32) * Max(plan->nparts, 1));
	int64		graph_slots;
	int64		done = 0;

#define SlotTid(tid, slot) ItemPointerSet((tid), base + (slot) / npp, 1 + (slot) % npp)

	pgstat_progress_update_param(PROGRESS_CREATEIDX_SUBPHASE, DISKANN_PHASE_WRITE);
	if (bs->vecfile)
		write_vectors(bs, plan);
	/* node pages follow the vector pages */
	base = RelationGetNumberOfBlocks(bs->index);
	graph_slots = place_nodes(bs, plan, pos, base, first, npages);
	/* slots written, padding included */
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_TOTAL, graph_slots + bs->nspecial);
	pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_DONE, 0);
	/* node at each slot, -1 for the padding at a partition's end */
	at = palloc_extended(sizeof(int64) * Max(graph_slots, 1), MCXT_ALLOC_HUGE);
	for (int64 s = 0; s < graph_slots; s++)
		at[s] = -1;
	for (int64 i = 0; i < bs->n; i++)
		at[pos[i]] = i;
	diskann_init_page(page.data, DISKANN_PAGE_NODE);
	for (int64 s = 0; s < graph_slots + bs->nspecial; s++)
	{
		ItemPointerData expected;
		int64		i = s < graph_slots ? at[s] : -2;

		CHECK_FOR_INTERRUPTS();
		if (s % npp == 0)
		{
			write_node_page(bs, page.data, &page_has_items);
			diskann_init_page(page.data, DISKANN_PAGE_NODE);
			if (s < graph_slots)
				DiskannPageGetOpaque(page.data)->next = plan->part_of[at[s]];
		}
		if (i == -1)
			continue;
		SlotTid(&expected, s);
		if (i >= 0)
		{
			ItemPointerData *nbrs;

			if (bs->keep_floats)
			{
				Vector	   *v = palloc(VECTOR_SIZE(bs->dim));

				SET_VARSIZE(v, VECTOR_SIZE(bs->dim));
				v->dim = bs->dim;
				v->unused = 0;
				memcpy(v->x, bs->vecs + i * bs->dim, sizeof(float4) * bs->dim);
				diskann_form_node(node, &bs->meta, &bs->heaptids[i], v);
				pfree(v);
			}
			else
			{
				/* the code made from the row's exact vector when it was read */
				memset(node, 0, g->node_size);
				node->heaptid = bs->heaptids[i];
				node->dim = bs->dim;
				node->norm_sq = bs->norms[i];
				memcpy(DiskannNodeCodeHead(node, g), bs->codes + i * bs->code_size, bs->code_size);
			}
			nbrs = DiskannNodeNeighbors(node, g);
			for (int e = 0; e < bs->degree[i]; e++)
				SlotTid(&nbrs[e], pos[bs->adj[i * bs->Rcap + e]]);
			node->nneighbors = bs->degree[i];
		}
		else
		{
			int64		k = s - graph_slots;

			diskann_form_special_node(node, &bs->meta, &bs->special_tids[k],
									  bs->special_flags[k]);
		}
		add_to_page(bs->index, page.data, node, g->node_size, &expected);
		page_has_items = true;
		if ((++done & 255) == 0)
			pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_DONE, done);
	}
	write_node_page(bs, page.data, &page_has_items);
	pfree(node);
	pfree(at);

	/* the partitions' directory */
	if (plan->nparts > 0)
		part_list = diskann_write_partitions(bs->index, plan, first, npages);

	/* entry points, by index TID, after the node pages */
	if (bs->nentries > 0)
	{
		ItemPointerData *tids = palloc(sizeof(ItemPointerData) * bs->nentries);

		for (int i = 0; i < bs->nentries; i++)
			SlotTid(&tids[i], pos[bs->entries[i]]);
		entry_list = diskann_write_entries(bs->index, tids, bs->entry_bits, bs->nentries, bs->dim);
		pfree(tids);
	}

	/* entry point, code centre and size in the meta page */
	{
		Buffer		buf = ReadBuffer(bs->index, DISKANN_METAPAGE_BLKNO);
		GenericXLogState *state;
		DiskannMetaPage meta;

		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		state = GenericXLogStart(bs->index);
		meta = DiskannPageGetMeta(GenericXLogRegisterBuffer(state, buf, 0));
		if (bs->n > 0)
		{
			ItemPointerData tid;

			SlotTid(&tid, pos[entry]);
			meta->entry_block = ItemPointerGetBlockNumber(&tid);
			meta->entry_offset = ItemPointerGetOffsetNumber(&tid);
		}
		meta->graph_nodes = bs->n;
		/* the build's vector pages come first */
		meta->node_first = base;
		meta->part_list = part_list;
		meta->part_count = plan->nparts;
		meta->part_end = base + (BlockNumber) (graph_slots / npp);
		meta->special_end = meta->part_end + (BlockNumber) ((bs->nspecial + npp - 1) / npp);
		meta->build_end = RelationGetNumberOfBlocks(bs->index);
		if (entry_list != InvalidBlockNumber && centre)
		{
			memcpy(meta->means, centre, sizeof(float4) * bs->dim);
			meta->has_means = 1;
			meta->entry_list = entry_list;
			meta->entry_count = bs->nentries;
		}
		GenericXLogFinish(state);
		UnlockReleaseBuffer(buf);
	}
	pfree(pos);
	pfree(first);
	pfree(npages);
#undef SlotTid
}

/* Builds and writes the graph of the rows read so far. */
static void
finish_in_memory(DiskannBuildState *bs)
{
	int64		entry = 0;
	float4	   *centre = NULL;
	DiskannPartitionPlan plan;
	instr_time	t_loaded;
	instr_time	t_graph;
	instr_time	t_parts;
	instr_time	t_written;

	if (bs->dim > 0 && bs->meta.geo.dim == 0)
	{
		diskann_set_dimensions(bs->index, bs->dim);
		diskann_read_meta(bs->index, &bs->meta);
	}
	if (bs->n > 0)
	{
		bs->adj = palloc_extended(sizeof(int32) * bs->Rcap * bs->n, MCXT_ALLOC_HUGE);
		bs->degree = palloc_extended(sizeof(uint16) * bs->n, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
		centre = palloc(sizeof(float4) * bs->dim);
		INSTR_TIME_SET_CURRENT(t_loaded);
		entry = find_medoid(bs, centre);
		bs->seed_of = palloc_extended(sizeof(int32) * bs->n, MCXT_ALLOC_HUGE);
		build_graph(bs, entry, centre);
		INSTR_TIME_SET_CURRENT(t_graph);
		diskann_plan_partitions(&plan, bs->n, bs->dim, bs->qvecs, bs->qscale,
								bs->seed_of, stored_unit, bs);
		pfree(bs->seed_of);
		bs->seed_of = NULL;
	}
	else
		memset(&plan, 0, sizeof(plan));
	INSTR_TIME_SET_CURRENT(t_parts);
	write_graph(bs, entry, centre, &plan);
	INSTR_TIME_SET_CURRENT(t_written);
	if (bs->n > 0)
	{
		INSTR_TIME_SUBTRACT(t_written, t_parts);
		INSTR_TIME_SUBTRACT(t_parts, t_graph);
		INSTR_TIME_SUBTRACT(t_graph, t_loaded);
		INSTR_TIME_SUBTRACT(t_loaded, bs->started);
		elog(DEBUG1, "diskann build: %.2f s reading the table, %.2f s graph, %.2f s partitions, %.2f s writing",
			 INSTR_TIME_GET_DOUBLE(t_loaded), INSTR_TIME_GET_DOUBLE(t_graph),
			 INSTR_TIME_GET_DOUBLE(t_parts), INSTR_TIME_GET_DOUBLE(t_written));
	}
	if (plan.nparts > 0)
	{
		pfree(plan.part_of);
		pfree(plan.count);
		pfree(plan.centroids);
		pfree(plan.scale);
		pfree(plan.norm_sq);
		pfree(plan.radius);
	}
	if (bs->n > 0)
	{
		pfree(bs->adj);
		pfree(bs->degree);
		pfree(bs->entries);
		pfree(bs->entry_bits);
		pfree(centre);
		bs->nentries = 0;
	}
	if (bs->qvecs)
	{
		pfree(bs->qvecs);
		pfree(bs->qscale);
		pfree(bs->heaptids);
		if (bs->vecs)
			pfree(bs->vecs);
		if (bs->codes)
		{
			pfree(bs->codes);
			pfree(bs->norms);
		}
	}
	if (bs->vecfile)
		BufFileClose(bs->vecfile);
	bs->vecfile = NULL;
	bs->qvecs = NULL;
	bs->vecs = NULL;
	bs->codes = NULL;
	bs->norms = NULL;
	bs->n = 0;
	bs->nspecial = 0;
}

/*
 * The node code of row i, from its exact vector v (the scan's bounds rely on
 * it), whose squared norm and unit vector the caller has.
 */
static void
encode_row(DiskannBuildState *bs, int64 i, const Vector *v, double norm_sq, const float4 *unit)
{
	char	   *dst = bs->codes + i * bs->code_size;

	bs->norms[i] = norm_sq;
	diskann_encode(unit, bs->dim, (DiskannCodeHead *) dst,
				   (DiskannCodeElem *) (dst + sizeof(DiskannCodeHead)));
	/* the exact vector goes to the index once its partition is known */
	if (bs->vecfile == NULL)
	{
		MemoryContext ctx = MemoryContextSwitchTo(bs->buildctx);

		PrepareTempTablespaces();
		bs->vecfile = BufFileCreateTemp(false);
		MemoryContextSwitchTo(ctx);
	}
	BufFileWrite(bs->vecfile, (void *) v->x, sizeof(float4) * v->dim);
}

/* Stores row i's unit vector as bytes: the largest element maps to +-127. */
static void
quantize(DiskannBuildState *bs, int64 i, const float4 *unit)
{
	int8	   *q = bs->qvecs + i * bs->dim;
	float		maxabs = 0.0f;
	float		step;

	for (int k = 0; k < bs->dim; k++)
		maxabs = Max(maxabs, fabsf(unit[k]));
	step = maxabs > 0.0f ? maxabs / 127.0f : 1.0f;
	for (int k = 0; k < bs->dim; k++)
		q[k] = (int8) Max(-127, Min(127, lrintf(unit[k] / step)));
	bs->qscale[i] = step;
}

static void
build_callback(Relation index, ItemPointer tid, Datum *values, bool *isnull,
			   bool tupleIsAlive, void *state)
{
	DiskannBuildState *bs = (DiskannBuildState *) state;
	MemoryContext oldctx = MemoryContextSwitchTo(bs->tmpctx);
	Vector	   *v = isnull[0] ? NULL : DatumGetVector(values[0]);
	double		norm_sq = 0.0;
	bool		graph_row;

	if (v)
	{
		if (bs->dim == 0)
		{
			diskann_check_dimensions(index, v->dim, bs->R);
			bs->dim = v->dim;
			bs->code_size = sizeof(DiskannCodeHead) + sizeof(DiskannCodeElem) * bs->dim;
		}
		if (v->dim != bs->dim)
			ereport(ERROR,
					(errcode(ERRCODE_DATA_EXCEPTION),
					 errmsg("expected %d dimensions, not %d", bs->dim, v->dim)));
	}
	/* NULL and zero vectors stay outside the graph */
	if (v)
		norm_sq = vector_dot_kernel(v->x, v->x, v->dim);
	graph_row = v != NULL && norm_sq != 0.0;

	if (!bs->spilled && must_spill(bs, graph_row))
	{
		/* what the rows read so far take, scaled to the table's estimate */
		double		per_row = build_bytes(bs) / (double) Max(bs->indtuples, 1);
		int64		rows = Max(bs->reltuples_est, bs->indtuples + 1);

		MemoryContextSwitchTo(oldctx);
		ereport(NOTICE,
				(errmsg("diskann graph of \"%s\" no longer fits in maintenance_work_mem after %lld rows; the remaining rows are inserted one by one",
						RelationGetRelationName(index), (long long) bs->indtuples),
				 bs->reltuples_est > bs->indtuples ?
				 errhint("Building in memory needs about %.0f MB for %lld rows.",
						 ceil(per_row * rows / (1024 * 1024)), (long long) rows) :
				 errhint("Building in memory needs more than %.0f MB (the table's size is not known yet: ANALYZE it).",
						 ceil(per_row * rows / (1024 * 1024)))));
		finish_in_memory(bs);
		bs->spilled = true;
		pgstat_progress_update_param(PROGRESS_CREATEIDX_SUBPHASE, DISKANN_PHASE_INSERT);
		/* the rows read so far are in the index: the count goes on from them */
		bs->progress_total = Max(bs->reltuples_est, bs->indtuples);
		pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_TOTAL, bs->progress_total);
		MemoryContextSwitchTo(bs->tmpctx);
	}

	if (bs->spilled)
		diskann_insert_vector(index, tid, v, isnull[0]);
	else if (!graph_row)
	{
		MemoryContext ctx = MemoryContextSwitchTo(oldctx);

		if (bs->nspecial == bs->special_cap)
		{
			bs->special_cap *= 2;
			bs->special_tids = repalloc_huge(bs->special_tids, sizeof(ItemPointerData) * bs->special_cap);
			bs->special_flags = repalloc_huge(bs->special_flags, bs->special_cap);
		}
		bs->special_tids[bs->nspecial] = *tid;
		bs->special_flags[bs->nspecial++] = v ? DISKANN_NODE_ZERO : DISKANN_NODE_NULL;
		MemoryContextSwitchTo(ctx);
	}
	else
	{
		MemoryContext ctx = MemoryContextSwitchTo(oldctx);
		float4	   *unit;

		if (bs->qvecs == NULL || bs->n == bs->capacity)
		{
			bool		first = bs->qvecs == NULL;

			bs->capacity = first ? 1024 : bs->capacity * 2;
			if (first)
			{
				bs->qvecs = palloc_extended((Size) bs->dim * bs->capacity, MCXT_ALLOC_HUGE);
				bs->qscale = palloc_extended(sizeof(float) * bs->capacity, MCXT_ALLOC_HUGE);
				bs->heaptids = palloc_extended(sizeof(ItemPointerData) * bs->capacity, MCXT_ALLOC_HUGE);
				if (bs->keep_floats)
					bs->vecs = palloc_extended(sizeof(float4) * bs->dim * bs->capacity, MCXT_ALLOC_HUGE);
				else
				{
					bs->codes = palloc_extended(bs->code_size * bs->capacity, MCXT_ALLOC_HUGE);
					bs->norms = palloc_extended(sizeof(float8) * bs->capacity, MCXT_ALLOC_HUGE);
				}
			}
			else
			{
				bs->qvecs = repalloc_huge(bs->qvecs, (Size) bs->dim * bs->capacity);
				bs->qscale = repalloc_huge(bs->qscale, sizeof(float) * bs->capacity);
				bs->heaptids = repalloc_huge(bs->heaptids, sizeof(ItemPointerData) * bs->capacity);
				if (bs->keep_floats)
					bs->vecs = repalloc_huge(bs->vecs, sizeof(float4) * bs->dim * bs->capacity);
				else
				{
					bs->codes = repalloc_huge(bs->codes, bs->code_size * bs->capacity);
					bs->norms = repalloc_huge(bs->norms, sizeof(float8) * bs->capacity);
				}
			}
		}
		/* in the per-row context, reset after this row */
		unit = MemoryContextAlloc(bs->tmpctx, sizeof(float4) * bs->dim);
		diskann_unit_vector(v->x, bs->dim, norm_sq, unit);
		if (bs->keep_floats)
			memcpy(bs->vecs + bs->n * bs->dim, v->x, sizeof(float4) * bs->dim);
		else
			encode_row(bs, bs->n, v, norm_sq, unit);
		quantize(bs, bs->n, unit);
		bs->heaptids[bs->n] = *tid;
		bs->n++;
		MemoryContextSwitchTo(ctx);
	}
	bs->indtuples++;
	report_rows_done(bs, bs->indtuples);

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
	GenericXLogFinish(state);
	UnlockReleaseBuffer(metabuf);

	memset(&bs, 0, sizeof(bs));
	bs.index = index;
	diskann_read_meta(index, &bs.meta);
	bs.dim = bs.meta.geo.dim;
	bs.R = bs.meta.geo.num_neighbors;
	bs.Rcap = bs.meta.geo.slots;
	bs.keep_floats = bs.meta.geo.layout == DISKANN_LAYOUT_PLAIN;
	bs.code_size = sizeof(DiskannCodeHead) + sizeof(DiskannCodeElem) * bs.dim;
	bs.L = Max(bs.meta.search_list_size, bs.R);
	bs.mem_limit = (Size) maintenance_work_mem * 1024;
	bs.nthreads = diskann_build_threads();
	bs.reltuples_est = heap->rd_rel->reltuples > 0 ? (int64) heap->rd_rel->reltuples : 0;
	bs.special_cap = 64;
	bs.special_tids = palloc(sizeof(ItemPointerData) * bs.special_cap);
	bs.special_flags = palloc(bs.special_cap);
	bs.buildctx = CurrentMemoryContext;
	bs.tmpctx = AllocSetContextCreate(CurrentMemoryContext, "diskann build tuple",
									  ALLOCSET_DEFAULT_SIZES);

	pgstat_progress_update_param(PROGRESS_CREATEIDX_SUBPHASE, DISKANN_PHASE_LOAD);
	bs.progress_total = bs.reltuples_est;
	if (bs.reltuples_est > 0)
		pgstat_progress_update_param(PROGRESS_CREATEIDX_TUPLES_TOTAL, bs.reltuples_est);

	/* progress = true: heap blocks scanned show as blocks_done/blocks_total */
	INSTR_TIME_SET_CURRENT(bs.started);
	reltuples = table_index_build_scan(heap, index, indexInfo, true, true,
									   build_callback, &bs, NULL);
	if (!bs.spilled)
		finish_in_memory(&bs);

	/* a column without declared width: the width seen in the data */
	if (bs.dim > 0 && bs.meta.geo.dim == 0)
		diskann_set_dimensions(index, bs.dim);

	MemoryContextDelete(bs.tmpctx);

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
		case DISKANN_PHASE_GRAPH:
			return "building graph";
		case DISKANN_PHASE_WRITE:
			return "writing graph";
		case DISKANN_PHASE_INSERT:
			return "inserting tuples";
		default:
			return NULL;
	}
}
