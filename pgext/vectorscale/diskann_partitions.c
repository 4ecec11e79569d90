/*
 * diskann_partitions.c
 *    Partitions: the build groups the graph's nodes around centroids and
 *    writes each group's nodes on pages of their own, so a scan that has to
 *    go beyond its graph walk reads whole groups, nearest first, instead of
 *    every node page.
 *
 * Each partition is a ball: every node's unit vector u lies within 'radius'
 * of its centroid c (stored as bytes with a scale).  For a unit query q the
 * triangle inequality gives |q - u| >= |q - c| - radius, and for unit
 * vectors the cosine distance is |q - u|^2 / 2, so no node of a partition
 * is nearer than (|q - c| - radius)^2 / 2: a scan may return a row once
 * every partition it has not read has a larger bound.
 *
 * Grouping: every node starts under the nearest of the entry points its
 * searches start from (a uniform sample of n / 32 nodes).  Nodes far from
 * theirs (a cluster that drew no entry point) would make their partition's
 * ball wide and its bound useless, so they are grouped again around seeds
 * drawn from among themselves, a few rounds (bounded work a round).  A centroid is its members'
 * mean.
 */
#include "postgres.h"

#include <math.h>

#include "access/generic_xlog.h"
#include "common/pg_prng.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "utils/memutils.h"

#include "diskann.h"

/*
 * A node this many times farther from its seed than the nearest tenth of
 * the nodes are from theirs is regrouped (a low quantile: when most
 * clusters drew no entry point, the median is itself an outlier's).
 */
#define OUTLIER_QUANTILE 10
#define OUTLIER_FACTOR 1.25f
#define REGROUP_ROUNDS 8
/* outliers per new seed, at most this many new seeds a round, and a bound
 * on the distances a round computes */
#define REGROUP_SHARE 16
#define REGROUP_MAX_SEEDS 1024
#define REGROUP_MAX_DISTANCES 50000000

/*
 * Margins for float rounding: the radius is rounded up, the bound down, by
 * more than the error of the distances `<=>` returns (about 5e-5 at 1024
 * dimensions).
 */
#define RADIUS_SLACK 1e-5
#define BOUND_SLACK 2e-4f

/* Euclidean distance of two byte-coded unit vectors (approximate). */
static inline float
byte_distance(const int8 *a, float sa, const int8 *b, float sb, int dim)
{
	double		dot = (double) diskann_int8_dot(a, b, dim) * sa * sb;

	return (float) sqrt(Max(0.0, 2.0 - 2.0 * dot));
}

static int
float_cmp(const void *a, const void *b)
{
	float		x = *(const float *) a;
	float		y = *(const float *) b;

	return (x > y) - (x < y);
}

/* Regroups the nodes far from their seeds around seeds drawn from among them. */
static void
regroup_outliers(int64 n, int dim, const int8 *qvecs, const float *qscale,
				 int32 *seed, float *dist)
{
	float	   *sorted = palloc_extended(sizeof(float) * n, MCXT_ALLOC_HUGE);
	int64	   *outliers = palloc_extended(sizeof(int64) * n, MCXT_ALLOC_HUGE);
	float		limit;
	int64		nsorted = 0;
	pg_prng_state rng;

	/*
	 * Copies of a seed (the same text in many files) do not count: they lie
	 * at about distance 0, and when they were a tenth of the rows nearly
	 * every other row became an outlier, giving thousands of groups of a
	 * few rows, a page each.  A copy has its seed's byte code.
	 */
	for (int64 i = 0; i < n; i++)
		if (seed[i] == i || memcmp(qvecs + i * dim, qvecs + (int64) seed[i] * dim, dim) != 0)
			sorted[nsorted++] = dist[i];
	qsort(sorted, nsorted, sizeof(float), float_cmp);
	limit = nsorted > 0 ? sorted[nsorted / OUTLIER_QUANTILE] * OUTLIER_FACTOR : 0.0f;
	pfree(sorted);
	pg_prng_seed(&rng, 0x9a27);

	for (int round = 0; round < REGROUP_ROUNDS; round++)
	{
		int64		nout = 0;
		int			k;
		int64	   *seeds;

		for (int64 i = 0; i < n; i++)
			if (dist[i] > limit)
				outliers[nout++] = i;
		if (nout < 2)
			break;
		k = (int) Min(Max(nout / REGROUP_SHARE, 1), REGROUP_MAX_SEEDS);
		k = (int) Max(1, Min(k, REGROUP_MAX_DISTANCES / nout));
		/* k distinct outliers at random become seeds (partial shuffle) */
		for (int i = 0; i < k; i++)
		{
			int64		j = i + (int64) pg_prng_uint64_range(&rng, 0, nout - 1 - i);
			int64		t = outliers[i];

			outliers[i] = outliers[j];
			outliers[j] = t;
		}
		seeds = palloc(sizeof(int64) * k);
		memcpy(seeds, outliers, sizeof(int64) * k);
		for (int64 o = 0; o < nout; o++)
		{
			int64		i = outliers[o];
			const int8 *v = qvecs + i * dim;

			if ((o & 1023) == 0)
				CHECK_FOR_INTERRUPTS();
			for (int s = 0; s < k; s++)
			{
				int64		p = seeds[s];
				float		d = p == i ? 0.0f :
					byte_distance(v, qscale[i], qvecs + p * dim, qscale[p], dim);

				if (d < dist[i])
				{
					dist[i] = d;
					seed[i] = (int32) p;
				}
			}
		}
		pfree(seeds);
	}
	pfree(outliers);
}

/*
 * Groups the n build nodes: seed_of[i] is the node whose partition node i
 * starts in (its nearest entry point).  unit_of gives a node's unit vector
 * as stored in the index and a bound on how far the true one is from it.
 */
void
diskann_plan_partitions(DiskannPartitionPlan *plan, int64 n, int dim,
						const int8 *qvecs, const float *qscale,
						const int32 *seed_of, DiskannUnitOf unit_of, void *ctx)
{
	int32	   *seed = palloc_extended(sizeof(int32) * n, MCXT_ALLOC_HUGE);
	float	   *dist = palloc_extended(sizeof(float) * n, MCXT_ALLOC_HUGE);
	int32	   *part_of_seed = palloc_extended(sizeof(int32) * n, MCXT_ALLOC_HUGE);
	double	   *sums;
	float4	   *unit = palloc(sizeof(float4) * dim);
	int			nparts = 0;

	for (int64 i = 0; i < n; i++)
	{
		int64		p = seed_of[i];

		seed[i] = (int32) p;
		dist[i] = p == i ? 0.0f :
			byte_distance(qvecs + i * dim, qscale[i], qvecs + p * dim, qscale[p], dim);
	}
	if (n > 2)
		regroup_outliers(n, dim, qvecs, qscale, seed, dist);

	/* partitions numbered in order of their seeds' first member */
	for (int64 i = 0; i < n; i++)
		part_of_seed[i] = -1;
	plan->part_of = palloc_extended(sizeof(int32) * n, MCXT_ALLOC_HUGE);
	for (int64 i = 0; i < n; i++)
	{
		if (part_of_seed[seed[i]] < 0)
			part_of_seed[seed[i]] = nparts++;
		plan->part_of[i] = part_of_seed[seed[i]];
	}
	plan->nparts = nparts;
	plan->dim = dim;
	plan->count = palloc0(sizeof(int64) * Max(nparts, 1));
	plan->centroids = palloc_extended((Size) dim * Max(nparts, 1), MCXT_ALLOC_HUGE);
	plan->scale = palloc(sizeof(float) * Max(nparts, 1));
	plan->norm_sq = palloc(sizeof(double) * Max(nparts, 1));
	plan->radius = palloc0(sizeof(float) * Max(nparts, 1));

	/* centroids: the members' mean, as bytes */
	sums = palloc_extended(sizeof(double) * dim * (Size) Max(nparts, 1), MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	for (int64 i = 0; i < n; i++)
	{
		double	   *sum = sums + (Size) plan->part_of[i] * dim;
		const int8 *v = qvecs + i * dim;

		for (int k = 0; k < dim; k++)
			sum[k] += (double) v[k] * qscale[i];
		plan->count[plan->part_of[i]]++;
	}
	for (int p = 0; p < nparts; p++)
	{
		double	   *sum = sums + (Size) p * dim;
		int8	   *c = plan->centroids + (Size) p * dim;
		double		maxabs = 0.0;
		double		sq = 0.0;
		float		step;

		for (int k = 0; k < dim; k++)
		{
			sum[k] /= plan->count[p];
			maxabs = Max(maxabs, fabs(sum[k]));
		}
		step = maxabs > 0.0 ? (float) (maxabs / 127.0) : 1.0f;
		for (int k = 0; k < dim; k++)
		{
			long		v = lrint(sum[k] / step);

			c[k] = (int8) Max(-127, Min(127, v));
			sq += ((double) c[k] * step) * ((double) c[k] * step);
		}
		plan->scale[p] = step;
		plan->norm_sq[p] = sq;
	}
	pfree(sums);

	/* radii from the vectors the index keeps, not their bytes */
	for (int64 i = 0; i < n; i++)
	{
		int			p = plan->part_of[i];
		const int8 *c = plan->centroids + (Size) p * dim;
		double		step = plan->scale[p];
		double		sq = 0.0;
		float		err;
		float		r;

		if ((i & 1023) == 0)
			CHECK_FOR_INTERRUPTS();
		err = unit_of(ctx, i, unit);
		for (int k = 0; k < dim; k++)
		{
			double		d = (double) unit[k] - c[k] * step;

			sq += d * d;
		}
		r = (float) (sqrt(sq) * (1.0 + RADIUS_SLACK) + err + RADIUS_SLACK);
		if (r > plan->radius[p])
			plan->radius[p] = r;
	}
	if (nparts > 0)
	{
		float	   *r = palloc(sizeof(float) * nparts);

		memcpy(r, plan->radius, sizeof(float) * nparts);
		qsort(r, nparts, sizeof(float), float_cmp);
		elog(DEBUG1, "diskann partitions: %d for %lld nodes, radius p10 %.3f p50 %.3f p90 %.3f max %.3f",
			 nparts, (long long) n, r[nparts / 10], r[nparts / 2], r[nparts * 9 / 10], r[nparts - 1]);
		pfree(r);
	}
	pfree(unit);
	pfree(seed);
	pfree(dist);
	pfree(part_of_seed);
}

/* Writes the directory (contiguous pages) and returns its first block. */
BlockNumber
diskann_write_partitions(Relation index, const DiskannPartitionPlan *plan,
						 const BlockNumber *first, const uint32 *npages)
{
	int			dim = plan->dim;
	Size		size = DiskannPartitionSize(dim);
	int			per_page = DiskannPartitionsPerPage(dim);
	DiskannPartitionData *entry = palloc0(size);
	BlockNumber list = InvalidBlockNumber;

	for (int p = 0; p < plan->nparts; p += per_page)
	{
		Buffer		buf = diskann_new_buffer(index);
		GenericXLogState *state = GenericXLogStart(index);
		Page		page = GenericXLogRegisterBuffer(state, buf, GENERIC_XLOG_FULL_IMAGE);

		if (list == InvalidBlockNumber)
			list = BufferGetBlockNumber(buf);
		else if (BufferGetBlockNumber(buf) != list + p / per_page)
			elog(ERROR, "diskann partition directory of \"%s\" is not contiguous",
				 RelationGetRelationName(index));
		diskann_init_page(page, DISKANN_PAGE_PART);
		for (int q = p; q < Min(plan->nparts, p + per_page); q++)
		{
			entry->first = first[q];
			entry->npages = npages[q];
			entry->radius = plan->radius[q];
			entry->scale = plan->scale[q];
			entry->norm_sq = plan->norm_sq[q];
			memcpy(entry->centroid, plan->centroids + (Size) q * dim, dim);
			if (PageAddItem(page, (Item) entry, size, InvalidOffsetNumber, false, false) == InvalidOffsetNumber)
				elog(ERROR, "failed to add partition to diskann index \"%s\"",
					 RelationGetRelationName(index));
		}
		GenericXLogFinish(state);
		UnlockReleaseBuffer(buf);
	}
	pfree(entry);
	return list;
}

/* The query as bytes, with |q - scale x bytes| rounded up. */
static float
query_bytes(const float4 *unit, int dim, int8 *out, float *scale)
{
	float		maxabs = 0.0f;
	double		err = 0.0;
	float		step;

	for (int k = 0; k < dim; k++)
		maxabs = Max(maxabs, fabsf(unit[k]));
	step = maxabs > 0.0f ? maxabs / 127.0f : 1.0f;
	for (int k = 0; k < dim; k++)
	{
		long		v = lrintf(unit[k] / step);
		double		d;

		out[k] = (int8) Max(-127, Min(127, v));
		d = (double) unit[k] - (double) out[k] * step;
		err += d * d;
	}
	*scale = step;
	return (float) (sqrt(err) * (1.0 + RADIUS_SLACK) + RADIUS_SLACK);
}

/* Lower bound of the cosine distance of the unit query to any node of p. */
static float
partition_bound(const DiskannPartitionData *p, const int8 *qb, float qscale, float qerr,
				double q_sq, int dim)
{
	double		c_norm = sqrt(p->norm_sq);
	/* q.c <= qscale x scale x <qb, centroid> + |q - qscale qb| |c| */
	double		dot_hi = (double) diskann_int8_dot(qb, p->centroid, dim) * qscale * p->scale +
		qerr * c_norm + RADIUS_SLACK;
	double		qc_sq = q_sq - 2.0 * dot_hi + p->norm_sq;
	double		gap = sqrt(Max(qc_sq, 0.0)) * (1.0 - RADIUS_SLACK) - p->radius;

	if (gap <= 0.0)
		return -INFINITY;
	return (float) (gap * gap / 2.0) - BOUND_SLACK;
}

/*
 * Puts [first, end), pages outside any partition, before the regions.  They
 * have no bound: read first (-inf) while they hold at most loose_max nodes,
 * else last (+inf), for the rows outside the graph, since the walk reaches
 * their graph nodes as it reaches any other.
 */
static void
prepend_region(DiskannRegion *regions, int *n, BlockNumber first, BlockNumber end,
			   const DiskannMeta *meta, double loose_max)
{
	double		nodes = (double) (end - first) * Max(meta->geo.nodes_per_page, 1);

	memmove(regions + 1, regions, sizeof(DiskannRegion) * *n);
	regions[0].lower = nodes > loose_max ? INFINITY : -INFINITY;
	regions[0].first = first;
	regions[0].end = end;
	(*n)++;
}

/* Copies the directory's partitions, in order, into out; returns how many. */
static int
load_directory(Relation index, const DiskannMeta *meta, char *out)
{
	int			dim = meta->geo.dim;
	int			nparts = (int) meta->part_count;
	int			per_page = DiskannPartitionsPerPage(dim);
	Size		psize = DiskannPartitionSize(dim);
	int			n = 0;

	for (int p = 0; p < nparts; p += per_page)
	{
		Buffer		buf = ReadBuffer(index, meta->part_list + p / per_page);
		Page		page;
		OffsetNumber maxoff;

		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (PageIsNew(page) || !(DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_PART))
			elog(ERROR, "diskann index \"%s\" has no partition directory at block %u",
				 RelationGetRelationName(index), meta->part_list + p / per_page);
		maxoff = PageGetMaxOffsetNumber(page);
		for (OffsetNumber off = FirstOffsetNumber; off <= maxoff && n < nparts; off = OffsetNumberNext(off))
		{
			ItemId		iid = PageGetItemId(page, off);

			memcpy(out + (Size) n * psize, PageGetItem(page, iid), Min(ItemIdGetLength(iid), psize));
			n++;
		}
		UnlockReleaseBuffer(buf);
	}
	return n;
}

/*
 * The node pages of the index as regions with their bounds for the unit
 * query, in no particular order (a scan takes them in order of their
 * bounds, and mostly needs only the first few): the pages outside any
 * partition (inserted after the build, rows outside the graph) have none,
 * and go first while they hold at most loose_max nodes, else last.
 */
int
diskann_load_regions(Relation index, const DiskannMeta *meta, const float4 *unit,
					 BlockNumber nblocks, double loose_max, DiskannRegion **out)
{
	int			dim = meta->geo.dim;
	int			nparts = (int) meta->part_count;
	DiskannRegion *regions = palloc(sizeof(DiskannRegion) * (nparts + 2));
	int			n = 0;

	if (nparts > 0 && unit != NULL)
	{
		int8	   *qb = palloc(dim);
		float		qscale;
		float		qerr = query_bytes(unit, dim, qb, &qscale);
		double		q_sq = 0.0;
		Size		psize = DiskannPartitionSize(dim);
		const DiskannCachedArray *cached;
		char	   *dir;
		int			ndir;

		for (int k = 0; k < dim; k++)
			q_sq += (double) unit[k] * unit[k];
		/* a zero query has no direction: nothing to bound */
		if (!(q_sq > 0.0) || isinf(q_sq))
			q_sq = NAN;
		/* the directory changes only when radii widen: a backend keeps a copy */
		cached = diskann_cached_partitions(index, meta, psize, load_directory);
		if (cached)
		{
			dir = cached->data;
			ndir = cached->count;
		}
		else
		{
			dir = palloc_extended((Size) nparts * psize, MCXT_ALLOC_HUGE);
			ndir = load_directory(index, meta, dir);
		}
		for (int p = 0; p < ndir; p++)
		{
			const DiskannPartitionData *e = (const DiskannPartitionData *) (dir + (Size) p * psize);

			regions[n].lower = isnan(q_sq) ? -INFINITY :
				partition_bound(e, qb, qscale, qerr, q_sq, dim);
			regions[n].first = e->first;
			regions[n].end = e->first + e->npages;
			n++;
		}
		if (!cached)
			pfree(dir);
		pfree(qb);
	}
	else if (nparts > 0)
	{
		/* no query to bound by (NULL): all partitions, in block order */
		regions[0].lower = -INFINITY;
		regions[0].first = meta->node_first;
		regions[0].end = meta->part_end;
		n = 1;
	}
	/* the pages outside the partitions go first */
	if (nparts == 0)
	{
		if (nblocks > meta->node_first)
			prepend_region(regions, &n, meta->node_first, nblocks, meta, loose_max);
	}
	else
	{
		if (nblocks > meta->build_end)
			prepend_region(regions, &n, meta->build_end, nblocks, meta, loose_max);
		if (meta->special_end > meta->part_end)
			prepend_region(regions, &n, meta->part_end, meta->special_end, meta, loose_max);
	}
	*out = regions;
	return n;
}

/*
 * Widens partition 'part' to hold a node with unit vector 'unit' (known
 * within err), before the node is written to one of its pages: a crash in
 * between leaves a wider ball, never a node outside it.  The meta page's
 * directory version counts the change in the same record, so a scan that
 * sees the old version has not met any node placed under the new radius
 * (another insert can place one there as soon as this lock is released).
 */
void
diskann_partition_cover(Relation index, const DiskannMeta *meta, uint32 part,
						const float4 *unit, float err)
{
	int			dim = meta->geo.dim;
	int			per_page = DiskannPartitionsPerPage(dim);
	Buffer		buf;
	Page		page;
	OffsetNumber off = FirstOffsetNumber + part % per_page;
	DiskannPartitionData *e;
	double		sq = 0.0;
	float		r;

	if (meta->part_list == InvalidBlockNumber || part >= meta->part_count)
		elog(ERROR, "diskann index \"%s\" has no partition %u",
			 RelationGetRelationName(index), part);
	buf = ReadBuffer(index, meta->part_list + part / per_page);
	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	page = BufferGetPage(buf);
	if (PageIsNew(page) || !(DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_PART) ||
		off > PageGetMaxOffsetNumber(page))
		elog(ERROR, "diskann index \"%s\" has no partition %u",
			 RelationGetRelationName(index), part);
	e = (DiskannPartitionData *) PageGetItem(page, PageGetItemId(page, off));
	for (int k = 0; k < dim; k++)
	{
		double		d = (double) unit[k] - (double) e->centroid[k] * e->scale;

		sq += d * d;
	}
	r = (float) (sqrt(sq) * (1.0 + RADIUS_SLACK) + err + RADIUS_SLACK);
	if (r > e->radius)
	{
		Buffer		metabuf = ReadBuffer(index, DISKANN_METAPAGE_BLKNO);
		GenericXLogState *state;
		Page		gpage;
		Page		gmeta;

		LockBuffer(metabuf, BUFFER_LOCK_EXCLUSIVE);
		state = GenericXLogStart(index);
		gpage = GenericXLogRegisterBuffer(state, buf, 0);
		gmeta = GenericXLogRegisterBuffer(state, metabuf, 0);
		((DiskannPartitionData *) PageGetItem(gpage, PageGetItemId(gpage, off)))->radius = r;
		DiskannPageGetMeta(gmeta)->part_version++;
		GenericXLogFinish(state);
		UnlockReleaseBuffer(metabuf);
	}
	UnlockReleaseBuffer(buf);
}
