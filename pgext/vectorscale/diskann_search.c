/*
 * diskann_search.c
 *    Best-first search over the graph pages, shared by scans and inserts.
 *
 * Every node met is scored once (its page read under a share lock, one page
 * at a time, so no two buffer locks are ever held together) and remembered
 * with its distance.  The search expands the nearest unexpanded node as
 * long as it is among the list_size best met: with a fixed list_size this
 * is the greedy search of DiskANN; a scan that needs more rows raises
 * list_size and the same search carries on from where it stopped.
 */
#include "postgres.h"

#include <math.h>

#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "utils/rel.h"

#include "diskann_search.h"

/*
 * The nodes met: one bit per node slot of the index (slots_per_page slots a
 * block).  Every node expanded asks about its fifty-odd neighbours, and a
 * bit test stays in the cache where a hash table probe mostly missed it.
 * The bits come in chunks of one cache line, allocated when a slot in them
 * is first met: a scan of a large index allocates what it touches, not a
 * bitmap of the whole index (440 KB at a million rows, for a short scan
 * that meets a thousand nodes).  The chunk array grows with the index
 * (inserts during the scan).
 */
#define VISITED_CHUNK_WORDS 8
#define VISITED_CHUNK_SLOTS (VISITED_CHUNK_WORDS * 64)

struct DiskannVisited
{
	uint64	  **chunks;			/* NULL until a slot in it is met */
	uint64		nchunks;
	int			per_block;		/* slots a block */
};

static struct DiskannVisited *
visited_create(BlockNumber nblocks, int per_block)
{
	struct DiskannVisited *v = palloc(sizeof(struct DiskannVisited));

	v->per_block = Max(per_block, 1);
	v->nchunks = Max(((uint64) nblocks * v->per_block + VISITED_CHUNK_SLOTS - 1) /
					 VISITED_CHUNK_SLOTS, 1);
	v->chunks = palloc_extended(sizeof(uint64 *) * v->nchunks, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
	return v;
}

/* The slot number of itid, false when no node slot has that address. */
static inline bool
visited_slot(const struct DiskannVisited *v, ItemPointer itid, uint64 *slot)
{
	OffsetNumber off = ItemPointerGetOffsetNumberNoCheck(itid);

	if (off < FirstOffsetNumber || off > v->per_block)
		return false;
	*slot = (uint64) ItemPointerGetBlockNumberNoCheck(itid) * v->per_block + (off - FirstOffsetNumber);
	return true;
}

static inline bool
visited_test(const struct DiskannVisited *v, uint64 slot)
{
	uint64		c = slot / VISITED_CHUNK_SLOTS;
	uint64		i = slot % VISITED_CHUNK_SLOTS;

	return c < v->nchunks && v->chunks[c] != NULL && ((v->chunks[c][i / 64] >> (i % 64)) & 1);
}

static void
visited_set(struct DiskannVisited *v, uint64 slot)
{
	uint64		c = slot / VISITED_CHUNK_SLOTS;
	uint64		i = slot % VISITED_CHUNK_SLOTS;

	if (c >= v->nchunks)
	{
		uint64		n = Max(c + 1, v->nchunks + v->nchunks / 2);

		v->chunks = repalloc_huge(v->chunks, sizeof(uint64 *) * n);
		memset(v->chunks + v->nchunks, 0, sizeof(uint64 *) * (n - v->nchunks));
		v->nchunks = n;
	}
	if (v->chunks[c] == NULL)
		v->chunks[c] = palloc0(sizeof(uint64) * VISITED_CHUNK_WORDS);
	v->chunks[c][i / 64] |= UINT64CONST(1) << (i % 64);
}

void
diskann_search_init(DiskannSearch *s, Relation index, const DiskannMeta *meta,
					const float4 *query, int dim)
{
	memset(s, 0, sizeof(*s));
	s->index = index;
	s->meta = meta;
	s->dim = dim;
	s->query = query;
	s->query_norm_sq = vector_dot_kernel(query, query, dim);
	s->unit_query = palloc(sizeof(float4) * dim);
	diskann_unit_vector(query, dim, s->query_norm_sq, s->unit_query);
	s->coded = meta->geo.layout != DISKANN_LAYOUT_PLAIN;
	if (s->coded)
		diskann_code_query_init(&s->cq, s->unit_query, dim);
	s->capacity = 256;
	s->nodes = palloc(sizeof(DiskannSearchNode) * s->capacity);
	s->frontier = palloc(sizeof(int) * s->capacity);
	s->best = NULL;
	s->list_size = 0;
	s->nblocks = RelationGetNumberOfBlocks(index);
	s->visited = visited_create(s->nblocks, meta->slots_per_page);
}

/* Exact distance of a plain node, computed as the `<=>` operator does. */
double
diskann_plain_distance(const DiskannSearch *s, DiskannNode node)
{
	double		dot = vector_dot_kernel(DiskannNodeVector(node, &s->meta->geo), s->query, s->dim);

	return vector_cosine_from_parts(dot, node->norm_sq, s->query_norm_sq);
}

/* frontier: min-heap of node positions by approx */
#define DH_PREFIX frontier
#define DH_ELEMENT_TYPE int
#define DH_CONTEXT_TYPE const DiskannSearch *
#define DH_BEFORE(s, a, b) ((s)->nodes[*(a)].approx < (s)->nodes[*(b)].approx)
#include "diskann_heap.h"

/*
 * best: max-heap of the list_size smallest approx values met.  A NaN comes
 * before anything (it is not known to be smaller), so it rises to the top
 * and the threshold admits every node.
 */
#define DH_PREFIX best
#define DH_ELEMENT_TYPE float
#define DH_BEFORE(ctx, a, b) (!(*(b) >= *(a)))
#include "diskann_heap.h"

static void
best_offer(DiskannSearch *s, float approx)
{
	if (s->list_size == 0)
		return;
	if (s->nbest < s->list_size)
		best_push(NULL, s->best, &s->nbest, approx);
	else if (approx < s->best[0])
	{
		s->best[0] = approx;
		best_sift_down(NULL, s->best, s->nbest, 0);
	}
}

/*
 * Rebuilds the best heap for a larger list by offering it every node met
 * again.  A scan may grow its list several times over thousands of nodes;
 * the bounded heap keeps only the list's worth of them, where a sort
 * ordered them all each time.
 */
static void
best_resize(DiskannSearch *s, int list_size)
{
	if (s->best)
		pfree(s->best);
	s->best = palloc(sizeof(float) * list_size);
	s->list_size = list_size;
	s->nbest = 0;
	for (int i = 0; i < s->nnodes; i++)
		if (DiskannFlagsInGraph(s->nodes[i].flags) && !(s->nodes[i].flags & DISKANN_NODE_DEAD))
			best_offer(s, s->nodes[i].approx);
}

/*
 * Whether the node at itid (a block the index has) was met; true for an
 * address no node can have.
 */
bool
diskann_search_visited(DiskannSearch *s, ItemPointer itid)
{
	uint64		slot;

	return !visited_slot(s->visited, itid, &slot) || visited_test(s->visited, slot);
}

/*
 * A walk expands most nodes it scores: their neighbour lists are copied
 * while their page is at hand, so expanding one reads no page again.  Up to
 * NBRS_MAX_BYTES; beyond that (very long lists) expand reads the page.
 */
#define NBRS_MAX_BYTES ((int64) 8 * 1024 * 1024)

/*
 * The neighbours of a node the walk follows: all of them, or with
 * max_fanout the first max_fanout (a pruned list keeps its nearest first)
 * and the last max_fanout, where inserts append their back edges: a list
 * that took its out-edges before its neighbourhood had any nodes (the first
 * row of a new cluster) reaches that neighbourhood only through them.
 */
static int
followed_neighbors(const DiskannSearch *s, DiskannNode node, ItemPointerData *out)
{
	const DiskannGeometry *g = &s->meta->geo;
	int			count = Min(node->nneighbors, g->slots);
	const ItemPointerData *list = DiskannNodeNeighbors(node, g);
	int			fanout = s->max_fanout;

	if (fanout <= 0 || count <= 2 * fanout)
	{
		memcpy(out, list, sizeof(ItemPointerData) * count);
		return count;
	}
	memcpy(out, list, sizeof(ItemPointerData) * fanout);
	memcpy(out + fanout, list + count - fanout, sizeof(ItemPointerData) * fanout);
	return 2 * fanout;
}

static void
save_neighbors(DiskannSearch *s, DiskannSearchNode *n, DiskannNode node)
{
	const DiskannGeometry *g = &s->meta->geo;
	int			count = Min(node->nneighbors, g->slots);

	if (s->max_fanout > 0)
		count = Min(count, 2 * s->max_fanout);
	if (s->nnbrs_used + count > s->nbrs_capacity)
	{
		int64		cap = Max(s->nbrs_capacity * 2, s->nnbrs_used + count + 1024);

		if (cap * (int64) sizeof(ItemPointerData) > NBRS_MAX_BYTES)
			return;
		s->nbrs = s->nbrs ? repalloc_huge(s->nbrs, sizeof(ItemPointerData) * cap)
			: palloc_extended(sizeof(ItemPointerData) * cap, MCXT_ALLOC_HUGE);
		s->nbrs_capacity = cap;
	}
	count = followed_neighbors(s, node, s->nbrs + s->nnbrs_used);
	n->nbr_start = (int32) s->nnbrs_used;
	n->nnbrs = (uint16) count;
	s->nnbrs_used += count;
}

/*
 * Records a node read from its page (caller holds the lock) and returns its
 * position, or -1 when it was met before; nodes outside the graph are
 * remembered as met but not searched.
 */
int
diskann_search_add(DiskannSearch *s, ItemPointer itid, DiskannNode node)
{
	DiskannSearchNode *n;
	int			pos = s->nnodes;

	if (!s->sweep_only)
	{
		uint64		slot;

		if (!visited_slot(s->visited, itid, &slot) || visited_test(s->visited, slot))
			return -1;
		visited_set(s->visited, slot);
	}
	if (s->nnodes == s->capacity)
	{
		s->capacity *= 2;
		s->nodes = repalloc_huge(s->nodes, sizeof(DiskannSearchNode) * s->capacity);
		s->frontier = repalloc_huge(s->frontier, sizeof(int) * s->capacity);
	}
	n = &s->nodes[s->nnodes++];
	n->itid = *itid;
	n->heaptid = node->heaptid;
	n->flags = node->flags;
	n->expanded = false;
	n->rescored = false;
	n->exact = NAN;
	n->err = 0.0f;
	n->approx = INFINITY;
	n->nbr_start = -1;
	n->nnbrs = 0;
	if (!DiskannNodeInGraph(node) || node->dim != s->dim)
	{
		n->expanded = true;
		return pos;
	}
	if (s->coded)
	{
		DiskannCodeHead *head = DiskannNodeCodeHead(node, &s->meta->geo);

		n->vec_block = head->vec_block;
		n->vec_offset = head->vec_offset;
	}
	if (s->coded)
		n->approx = diskann_code_distance(&s->cq, DiskannNodeCodeHead(node, &s->meta->geo),
										  DiskannNodeCode(node, &s->meta->geo), &n->err);
	else
	{
		n->exact = diskann_plain_distance(s, node);
		n->approx = (float) n->exact;
	}
	if (s->sweep_only || s->collect_only)
		return pos;
	save_neighbors(s, n, node);
	frontier_push(s, s->frontier, &s->nfrontier, pos);
	if (!(node->flags & DISKANN_NODE_DEAD))
		best_offer(s, n->approx);
	return pos;
}

/* Reads and records the node at itid, unless met already. */
static void
visit(DiskannSearch *s, ItemPointer itid)
{
	Buffer		buf;
	Page		page;
	OffsetNumber off = ItemPointerGetOffsetNumber(itid);

	if (ItemPointerGetBlockNumber(itid) >= s->nblocks)
	{
		/* the index grew since we looked */
		s->nblocks = RelationGetNumberOfBlocks(s->index);
		if (ItemPointerGetBlockNumber(itid) >= s->nblocks)
			return;
	}
	if (diskann_search_visited(s, itid))
		return;
	buf = diskann_read_buffer(s->index, ItemPointerGetBlockNumber(itid));
	LockBuffer(buf, BUFFER_LOCK_SHARE);
	page = BufferGetPage(buf);
	s->pages_read++;
	if (DiskannPageIsNode(page) && off <= PageGetMaxOffsetNumber(page))
	{
		diskann_search_add(s, itid, (DiskannNode) PageGetItem(page, PageGetItemId(page, off)));
		if (s->whole_pages)
		{
			OffsetNumber maxoff = PageGetMaxOffsetNumber(page);

			for (OffsetNumber o = FirstOffsetNumber; o <= maxoff; o = OffsetNumberNext(o))
			{
				DiskannNode other = (DiskannNode) PageGetItem(page, PageGetItemId(page, o));
				ItemPointerData otid;

				if (o == off || (other->flags & (DISKANN_NODE_FREE | DISKANN_NODE_DEAD)))
					continue;
				ItemPointerSet(&otid, ItemPointerGetBlockNumber(itid), o);
				diskann_search_add(s, &otid, other);
			}
		}
	}
	UnlockReleaseBuffer(buf);
}

/*
 * Asks the CPU for the pages of the neighbours about to be visited, so that
 * their cache misses overlap instead of coming one visit at a time.
 */
static void
prefetch_neighbors(DiskannSearch *s, ItemPointerData *nbrs, int nnbrs)
{
	for (int i = 0; i < nnbrs; i++)
	{
		if (ItemPointerGetBlockNumber(&nbrs[i]) < s->nblocks &&
			!diskann_search_visited(s, &nbrs[i]))
			diskann_prefetch(s->index, ItemPointerGetBlockNumber(&nbrs[i]), 0, 0);
	}
}

/* Scores the neighbours of the node at pos. */
static void
expand(DiskannSearch *s, int pos)
{
	ItemPointerData nbrs[DISKANN_MAX_SLOTS];
	int			nnbrs = 0;
	ItemPointerData itid = s->nodes[pos].itid;
	Buffer		buf;
	Page		page;
	OffsetNumber off = ItemPointerGetOffsetNumber(&itid);

	s->nodes[pos].expanded = true;
	s->expansions++;
	if (s->nodes[pos].nbr_start >= 0)
	{
		/* copied when it was scored: nbrs may move as visits add lists */
		nnbrs = s->nodes[pos].nnbrs;
		memcpy(nbrs, s->nbrs + s->nodes[pos].nbr_start, sizeof(ItemPointerData) * nnbrs);
		prefetch_neighbors(s, nbrs, nnbrs);
		for (int i = 0; i < nnbrs; i++)
			visit(s, &nbrs[i]);
		return;
	}
	buf = diskann_read_buffer(s->index, ItemPointerGetBlockNumber(&itid));
	LockBuffer(buf, BUFFER_LOCK_SHARE);
	page = BufferGetPage(buf);
	s->pages_read++;
	if (DiskannPageIsNode(page) && off <= PageGetMaxOffsetNumber(page))
	{
		DiskannNode node = (DiskannNode) PageGetItem(page, PageGetItemId(page, off));

		/* the slot may have been freed and reused since it was scored */
		if (ItemPointerEquals(&node->heaptid, &s->nodes[pos].heaptid) && DiskannNodeInGraph(node))
			nnbrs = followed_neighbors(s, node, nbrs);
	}
	UnlockReleaseBuffer(buf);

	prefetch_neighbors(s, nbrs, nnbrs);
	for (int i = 0; i < nnbrs; i++)
		visit(s, &nbrs[i]);
}

/* Starts from the entries nearest the query and the medoid. */
void
diskann_search_start(DiskannSearch *s)
{
	ItemPointerData starts[DISKANN_START_ENTRIES];
	int			nstarts;

	nstarts = diskann_nearest_entries(s->index, s->meta, s->unit_query,
									  DISKANN_START_ENTRIES, starts);
	for (int i = 0; i < nstarts; i++)
		visit(s, &starts[i]);
	if (ItemPointerIsValid(&s->meta->entry))
		visit(s, (ItemPointer) &s->meta->entry);
}

/* The list_size-th best distance met so far (infinite while fewer met). */
float
diskann_search_threshold(DiskannSearch *s)
{
	if (s->nbest < s->list_size)
		return INFINITY;
	return s->best[0];
}

/*
 * Expands nodes until every node among the list_size best met has been
 * expanded (or nothing is left to expand).
 */
void
diskann_search_converge(DiskannSearch *s, int list_size)
{
	if (list_size > s->list_size)
		best_resize(s, list_size);
	while (s->nfrontier > 0)
	{
		int			top = s->frontier[0];

		if (s->nodes[top].approx > diskann_search_threshold(s))
			break;
		CHECK_FOR_INTERRUPTS();
		frontier_pop(s, s->frontier, &s->nfrontier);
		expand(s, top);
	}
}

/* Nothing left to expand: every node reachable from the entry was met. */
bool
diskann_search_exhausted(DiskannSearch *s)
{
	return s->nfrontier == 0;
}
