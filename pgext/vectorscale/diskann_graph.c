/*
 * diskann_graph.c
 *    Robust pruning, the rule that picks a node's out-edges (DiskANN, Vamana).
 *
 * Candidates are taken nearest first; each kept neighbour n removes every
 * remaining candidate c with alpha * d(n, c) <= d(p, c), i.e. candidates
 * better reached through n.  alpha > 1 keeps some longer edges, which is
 * what lets a greedy walk cross the graph in few hops.
 */
#include "postgres.h"

#include "diskann.h"
#include "vector_simd.h"

/* Cosine distance of two unit vectors. */
float
diskann_unit_distance(const float4 *a, const float4 *b, int dim)
{
	return 1.0f - diskann_fast_dot(a, b, dim);
}

typedef struct PruneOrder
{
	float		distance;
	int			index;
} PruneOrder;

static int
prune_order_cmp(const void *a, const void *b)
{
	const PruneOrder *x = a;
	const PruneOrder *y = b;

	if (x->distance != y->distance)
		return x->distance < y->distance ? -1 : 1;
	return x->index - y->index;
}

/*
 * Candidates are ncand opaque ids with their distances to the point;
 * pair_distance(ctx, a, b) gives the distance between two of them.  Writes
 * the positions (in cand[]) of at most max_degree kept candidates to
 * chosen[] and returns how many.
 */
int
diskann_robust_prune(const int *cand, const float *cand_dist, int ncand,
					 DiskannPairDistance pair_distance, void *ctx,
					 float alpha, int max_degree, int *chosen)
{
	PruneOrder *order = palloc(sizeof(PruneOrder) * Max(ncand, 1));
	int			nchosen = 0;

	for (int i = 0; i < ncand; i++)
	{
		order[i].distance = cand_dist[i];
		order[i].index = i;
	}
	qsort(order, ncand, sizeof(PruneOrder), prune_order_cmp);

	/*
	 * Each candidate against the kept ones, stopping at the first that
	 * rules it out: the same choice as striking out candidates after each
	 * kept one, with fewer distances when most are kept.
	 */
	for (int i = 0; i < ncand && nchosen < max_degree; i++)
	{
		int			c = cand[order[i].index];
		bool		occluded = false;

		for (int k = 0; k < nchosen && !occluded; k++)
			occluded = alpha * pair_distance(ctx, cand[chosen[k]], c) <= order[i].distance;
		if (!occluded)
			chosen[nchosen++] = order[i].index;
	}
	pfree(order);
	return nchosen;
}

/* pair_distance over an array of unit vectors (ctx: DiskannUnitVectors). */
float
diskann_unit_pair_distance(void *ctx, int a, int b)
{
	DiskannUnitVectors *uv = (DiskannUnitVectors *) ctx;

	return diskann_unit_distance(uv->vecs + (Size) a * uv->dim,
								 uv->vecs + (Size) b * uv->dim, uv->dim);
}

void
diskann_nodeset_init(DiskannNodeSet *set, const DiskannMeta *meta, int capacity)
{
	set->meta = meta;
	set->n = 0;
	set->capacity = Max(capacity, 1);
	set->nodes = palloc_extended((Size) set->capacity * meta->geo.node_size, MCXT_ALLOC_HUGE);
	set->tids = palloc(sizeof(ItemPointerData) * set->capacity);
}

int
diskann_nodeset_add(DiskannNodeSet *set, ItemPointer tid, DiskannNode node)
{
	Size		size = set->meta->geo.node_size;

	if (set->n == set->capacity)
	{
		set->capacity *= 2;
		set->nodes = repalloc_huge(set->nodes, (Size) set->capacity * size);
		set->tids = repalloc(set->tids, sizeof(ItemPointerData) * set->capacity);
	}
	memcpy(set->nodes + (Size) set->n * size, node, size);
	set->tids[set->n] = *tid;
	return set->n++;
}

/* Copies the graph node at tid into the set; false when it is not one. */
bool
diskann_nodeset_load(DiskannNodeSet *set, Relation index, ItemPointer tid)
{
	Buffer		buf;
	Page		page;
	OffsetNumber off = ItemPointerGetOffsetNumber(tid);
	bool		ok = false;

	if (ItemPointerGetBlockNumber(tid) >= RelationGetNumberOfBlocks(index))
		return false;
	buf = ReadBuffer(index, ItemPointerGetBlockNumber(tid));
	LockBuffer(buf, BUFFER_LOCK_SHARE);
	page = BufferGetPage(buf);
	if (DiskannPageIsNode(page) && off <= PageGetMaxOffsetNumber(page))
	{
		DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));

		if (DiskannNodeInGraph(node) && !(node->flags & DISKANN_NODE_DEAD))
		{
			diskann_nodeset_add(set, tid, node);
			ok = true;
		}
	}
	UnlockReleaseBuffer(buf);
	return ok;
}

/* Cosine distance between two nodes of a set (estimated from codes, or exact). */
float
diskann_nodeset_pair_distance(void *ctx, int a, int b)
{
	DiskannNodeSet *set = (DiskannNodeSet *) ctx;
	const DiskannGeometry *g = &set->meta->geo;
	DiskannNode na = DiskannNodeSetGet(set, a);
	DiskannNode nb = DiskannNodeSetGet(set, b);

	if (g->layout == DISKANN_LAYOUT_PLAIN)
	{
		double		dot = diskann_fast_dot(DiskannNodeVector(na, g), DiskannNodeVector(nb, g), g->dim);

		return (float) (1.0 - dot / sqrt(na->norm_sq * nb->norm_sq));
	}
	return diskann_code_pair_distance(DiskannNodeCodeHead(na, g), DiskannNodeCode(na, g),
									  DiskannNodeCodeHead(nb, g), DiskannNodeCode(nb, g),
									  g->dim);
}

/* Distance from a unit vector (coded as cq for memory_optimized) to a node. */
float
diskann_node_distance_to(const DiskannMeta *meta, DiskannNode node,
						 const float4 *unit, const DiskannCodeQuery *cq)
{
	const DiskannGeometry *g = &meta->geo;
	float		err;

	if (g->layout == DISKANN_LAYOUT_PLAIN)
		return (float) (1.0 - diskann_fast_dot(DiskannNodeVector(node, g), unit, g->dim) /
						sqrt(node->norm_sq));
	return diskann_code_distance(cq, DiskannNodeCodeHead(node, g), DiskannNodeCode(node, g), &err);
}

/* Robust prune over the first ncand nodes of a set. */
int
diskann_prune_nodeset(DiskannNodeSet *set, const float *dist, int ncand,
					  int max_degree, int *chosen)
{
	int		   *ids = palloc(sizeof(int) * Max(ncand, 1));
	int			n;

	for (int i = 0; i < ncand; i++)
		ids[i] = i;
	n = diskann_robust_prune(ids, dist, ncand, diskann_nodeset_pair_distance, set,
							 DISKANN_ALPHA, max_degree, chosen);
	pfree(ids);
	return n;
}

/*
 * Chooses up to max_degree neighbours for the set's first node among the
 * others by robust prune, with the first node's unit vector (and its code
 * query when the nodes hold codes); writes their tids to out.
 */
int
diskann_prune_around_first(const DiskannNodeSet *set, const float4 *unit,
						   const DiskannCodeQuery *cq, int max_degree, ItemPointerData *out)
{
	const DiskannGeometry *g = &set->meta->geo;
	DiskannNodeSet cand = *set;
	int			ncand = set->n - 1;
	float	   *dist = palloc(sizeof(float) * Max(ncand, 1));
	int		   *chosen = palloc(sizeof(int) * Max(max_degree, 1));
	int			nchosen;

	cand.nodes = set->nodes + g->node_size;
	cand.tids = set->tids + 1;
	cand.n = ncand;
	for (int i = 0; i < ncand; i++)
		dist[i] = diskann_node_distance_to(set->meta, DiskannNodeSetGet(&cand, i), unit, cq);
	nchosen = diskann_prune_nodeset(&cand, dist, ncand, max_degree, chosen);
	for (int i = 0; i < nchosen; i++)
		out[i] = cand.tids[chosen[i]];
	pfree(dist);
	pfree(chosen);
	return nchosen;
}

/*
 * Replaces the neighbour list of the node at tid with after[0..nafter),
 * provided it still holds before[0..nbefore): the caller read the list without
 * a lock, and another backend may have changed it since.
 */
DiskannSwap
diskann_swap_neighbors(Relation index, const DiskannGeometry *g, ItemPointer tid,
					   const ItemPointerData *before, int nbefore,
					   const ItemPointerData *after, int nafter)
{
	OffsetNumber off = ItemPointerGetOffsetNumber(tid);
	Buffer		buf = ReadBuffer(index, ItemPointerGetBlockNumber(tid));
	Page		page;
	DiskannNode node;
	DiskannSwap result = DISKANN_SWAP_CHANGED;

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	page = BufferGetPage(buf);
	node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));
	if (!DiskannNodeInGraph(node))
		result = DISKANN_SWAP_GONE;
	else if (node->nneighbors == nbefore &&
			 memcmp(DiskannNodeNeighbors(node, g), before, sizeof(ItemPointerData) * nbefore) == 0)
	{
		GenericXLogState *state = GenericXLogStart(index);
		DiskannNode gnode = (DiskannNode) PageGetItem(GenericXLogRegisterBuffer(state, buf, 0),
													  PageGetItemId(page, off));

		memcpy(DiskannNodeNeighbors(gnode, g), after, sizeof(ItemPointerData) * nafter);
		gnode->nneighbors = nafter;
		GenericXLogFinish(state);
		result = DISKANN_SWAP_DONE;
	}
	UnlockReleaseBuffer(buf);
	return result;
}

/*
 * Dot product for graph construction only: more partial sums and fused
 * multiply-adds where the CPU has them.  Its rounding differs from the
 * operator's kernel, which is fine for choosing edges but never used for
 * the distances a scan returns.
 */
VECTOR_MULTIVERSION_FMA float
diskann_fast_dot(const float4 *a, const float4 *b, int n)
{
	v8f			s0 = {0},
				s1 = {0},
				s2 = {0},
				s3 = {0};
	float		s = 0.0f;
	int			i = 0;

	for (; i + 32 <= n; i += 32)
	{
		s0 += load8(a + i) * load8(b + i);
		s1 += load8(a + i + 8) * load8(b + i + 8);
		s2 += load8(a + i + 16) * load8(b + i + 16);
		s3 += load8(a + i + 24) * load8(b + i + 24);
	}
	for (; i < n; i++)
		s += a[i] * b[i];
	s0 = (s0 + s1) + (s2 + s3);
	return add_lanes(s, s0);
}

/* Dot product of two byte vectors (graph construction), portable. */
static int32
int8_dot_portable(const int8 *a, const int8 *b, int n)
{
	int32		s = 0;

	for (int i = 0; i < n; i++)
		s += (int32) a[i] * b[i];
	return s;
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

/*
 * 32 bytes a step: |a| times b with a's sign, as unsigned x signed byte
 * pairs summed to 16 bits (at most 2 x 127 x 127, no saturation: the build
 * never stores -128), then to 32 bits.  Integer sums: the same result as
 * the portable loop.
 */
__attribute__((target("avx2")))
static int32
int8_dot_avx2(const int8 *a, const int8 *b, int n)
{
	__m256i		acc0 = _mm256_setzero_si256();
	__m256i		acc1 = _mm256_setzero_si256();
	const __m256i ones = _mm256_set1_epi16(1);
	int32		s = 0;
	int			i = 0;
	int32		lanes[8];

	for (; i + 64 <= n; i += 64)
	{
		__m256i		x0 = _mm256_loadu_si256((const __m256i *) (a + i));
		__m256i		y0 = _mm256_loadu_si256((const __m256i *) (b + i));
		__m256i		x1 = _mm256_loadu_si256((const __m256i *) (a + i + 32));
		__m256i		y1 = _mm256_loadu_si256((const __m256i *) (b + i + 32));
		__m256i		p0 = _mm256_maddubs_epi16(_mm256_sign_epi8(x0, x0), _mm256_sign_epi8(y0, x0));
		__m256i		p1 = _mm256_maddubs_epi16(_mm256_sign_epi8(x1, x1), _mm256_sign_epi8(y1, x1));

		acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, ones));
		acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(p1, ones));
	}
	acc0 = _mm256_add_epi32(acc0, acc1);
	_mm256_storeu_si256((__m256i *) lanes, acc0);
	for (int l = 0; l < 8; l++)
		s += lanes[l];
	for (; i < n; i++)
		s += (int32) a[i] * b[i];
	return s;
}
#endif

/* Whether this CPU runs the AVX2 integer loops (asked once). */
bool
diskann_cpu_has_avx2(void)
{
#if defined(__x86_64__) && defined(__GNUC__)
	static int	has_avx2 = -1;

	if (has_avx2 < 0)
		has_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
	return has_avx2 == 1;
#else
	return false;
#endif
}

int32
diskann_int8_dot(const int8 *a, const int8 *b, int n)
{
#if defined(__x86_64__) && defined(__GNUC__)
	if (diskann_cpu_has_avx2())
		return int8_dot_avx2(a, b, n);
#endif
	return int8_dot_portable(a, b, n);
}
