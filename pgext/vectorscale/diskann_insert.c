/*
 * diskann_insert.c
 *    Adding one vector to an existing diskann index.
 *
 * The new node's neighbours are found as the build finds them: a greedy
 * search from the entry points nearest the vector (and the medoid), then
 * robust pruning of the nodes it expanded.  The node is written to a free
 * slot (left by vacuum), or a page of its nearest nodes, or a page of its
 * own for the neighbours that follow, or the page this backend last
 * appended a node to, or the last page, or a new page; then each chosen
 * neighbour gets the back edge, its list pruned again when full.
 *
 * Every page change is its own generic WAL record of one page, and no two
 * buffer locks are held at once.  A neighbour list is pruned from a copy
 * taken under a share lock; the result is written only if the list did not
 * change in between (another inserter or vacuum), else the step is retried.
 * A crash between records leaves a node with fewer in-edges than it would
 * have had: still a valid graph, and the scan's final page pass finds nodes
 * the walk cannot reach.
 */
#include "postgres.h"

#include <math.h>

#include "storage/bufmgr.h"
#include "storage/freespace.h"
#include "storage/indexfsm.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"
#include "diskann_search.h"

#define BACK_EDGE_RETRIES 3

/* an insert's search list: num_neighbors, and no shorter than this */
#define INSERT_MIN_LIST 32

/* full neighbour lists an insert prunes to add its back edge (the nearest) */
#define INSERT_PRUNED_BACK_EDGES 4

/*
 * Neighbours that get a back edge: the nearest third of the new node's list.
 * Each is a page change, and the first change of a page after a checkpoint
 * writes the whole page to the WAL, so back edges to every neighbour made an
 * insert after a checkpoint write some 360 KB; the nearest third keep the
 * node easy to reach.
 */
#define InsertBackEdges(num_neighbors)	Max((num_neighbors) / 3, 8)

/*
 * A new node opens a neighbourhood of its own, and becomes an entry point,
 * when it is more than ENTRY_GAP times as far from the nearest node its
 * search met as that node is from the second nearest, and more than
 * ENTRY_MIN_DISTANCE away (a near copy of a row opens nothing, however
 * close its neighbours are).
 */
#define ENTRY_GAP 2.0f
#define ENTRY_MIN_DISTANCE 0.05f

static bool
opens_neighbourhood(DiskannNodeSet *cands, const float *dist)
{
	int			first = -1;
	int			second = -1;

	for (int i = 0; i < cands->n; i++)
	{
		if (first < 0 || dist[i] < dist[first])
		{
			second = first;
			first = i;
		}
		else if (second < 0 || dist[i] < dist[second])
			second = i;
	}
	return second >= 0 && dist[first] > ENTRY_MIN_DISTANCE &&
		dist[first] > ENTRY_GAP * diskann_nodeset_pair_distance(cands, first, second);
}

/*
 * A node goes on the page of one of the NEAR_NODES nodes nearest it
 * among those its search expanded, within NEAR_DISTANCE_FACTOR of the
 * nearest one's distance (farther ones are another neighbourhood's).
 */
#define NEAR_DISTANCE_FACTOR 1.5f
#define NEAR_NODES 32

/*
 * The nodes among the candidates within NEAR_DISTANCE_FACTOR of the nearest,
 * nearest first, into near (room for NEAR_NODES); returns how many.
 */
static int
nearest_nodes(const DiskannNodeSet *cands, const float *dist, ItemPointerData *near)
{
	int			order[NEAR_NODES];
	int			n = 0;

	/* insertion into a short sorted list: the candidates are a few dozen */
	for (int i = 0; i < cands->n; i++)
	{
		int			pos = n;

		if (isnan(dist[i]) || (n == NEAR_NODES && dist[i] >= dist[order[n - 1]]))
			continue;
		while (pos > 0 && dist[order[pos - 1]] > dist[i])
			pos--;
		if (n < NEAR_NODES)
			n++;
		memmove(&order[pos + 1], &order[pos], sizeof(int) * (n - 1 - pos));
		order[pos] = i;
	}
	for (int i = 0; i < n; i++)
	{
		if (dist[order[i]] > NEAR_DISTANCE_FACTOR * dist[order[0]])
			return i;
		near[i] = cands->tids[order[i]];
	}
	return n;
}

/* Slot of a page that can take a node: a free one, or room for a new item. */
static OffsetNumber
find_slot(Page page, Size size, bool *reuse)
{
	OffsetNumber maxoff = PageGetMaxOffsetNumber(page);

	for (OffsetNumber off = FirstOffsetNumber; off <= maxoff; off = OffsetNumberNext(off))
	{
		ItemId		iid = PageGetItemId(page, off);
		DiskannNode node = (DiskannNode) PageGetItem(page, iid);

		/* slots of NULL rows stored before the width was known are smaller */
		if ((node->flags & DISKANN_NODE_FREE) && ItemIdGetLength(iid) >= size)
		{
			*reuse = true;
			return off;
		}
	}
	*reuse = false;
	if (PageGetFreeSpace(page) >= MAXALIGN(size))
		return OffsetNumberNext(maxoff);
	return InvalidOffsetNumber;
}

/* Removes (blkno, off) from the node's neighbour list. */
static void
drop_edge_to(DiskannNode node, const DiskannGeometry *g, BlockNumber blkno, OffsetNumber off)
{
	ItemPointerData *nbrs = DiskannNodeNeighbors(node, g);
	ItemPointerData self;
	int			n = 0;

	ItemPointerSet(&self, blkno, off);
	for (int i = 0; i < node->nneighbors; i++)
		if (!ItemPointerEquals(&nbrs[i], &self))
			nbrs[n++] = nbrs[i];
	node->nneighbors = n;
}

/*
 * Puts the node on the exclusively locked page if it fits; sets *tid.
 * With vector (codes whose exact vector is not stored yet), only a freed
 * slot will do, and the vector goes where the slot's old one was, in the
 * same WAL record.
 */
static bool
place_on_buffer(Relation index, const DiskannMeta *meta, Buffer buf, DiskannNode node,
				Size size, const Vector *vector, ItemPointer tid)
{
	Page		page = BufferGetPage(buf);
	bool		init = PageIsNew(page);
	bool		reuse = false;
	OffsetNumber off;
	GenericXLogState *state;
	Page		gpage;
	Buffer		vbufs[3];
	int			nvbufs = 0;

	if (!init && !DiskannPageIsNode(page))
		return false;
	if (!init)
	{
		off = find_slot(page, size, &reuse);
		if (off == InvalidOffsetNumber)
			return false;
	}
	if (vector && !reuse)
		return false;
	/* a partition's pages: its ball grows to hold the node first */
	if (!init && DiskannNodeInGraph(node) &&
		DiskannPageGetOpaque(page)->next != InvalidBlockNumber)
	{
		float4	   *unit = palloc(sizeof(float4) * meta->geo.dim);
		float		err = 0.0f;

		diskann_node_unit_vector(node, meta, unit);
		if (meta->geo.layout != DISKANN_LAYOUT_PLAIN)
			err = DiskannNodeCodeHead(node, &meta->geo)->err_norm;
		diskann_partition_cover(index, meta, DiskannPageGetOpaque(page)->next, unit, err);
		pfree(unit);
	}
	state = GenericXLogStart(index);
	gpage = GenericXLogRegisterBuffer(state, buf, init ? GENERIC_XLOG_FULL_IMAGE : 0);
	if (init)
		diskann_init_page(gpage, DISKANN_PAGE_NODE);
	if (reuse)
	{
		DiskannNode slot = (DiskannNode) PageGetItem(gpage, PageGetItemId(gpage, off));

		/* vacuum may have freed a node this one chose as a neighbour: no edge to itself */
		drop_edge_to(node, &meta->geo, BufferGetBlockNumber(buf), off);

		if (vector)
		{
			DiskannCodeHead *head = DiskannNodeCodeHead(node, &meta->geo);
			const DiskannCodeHead *old = DiskannNodeCodeHead(slot, &meta->geo);

			head->vec_block = old->vec_block;
			head->vec_offset = old->vec_offset;
			if (!diskann_rewrite_vector(index, state, head, vector->x, vector->dim,
										vbufs, &nvbufs))
			{
				GenericXLogAbort(state);
				for (int i = 0; i < nvbufs; i++)
					UnlockReleaseBuffer(vbufs[i]);
				return false;
			}
		}
		memcpy(slot, node, size);
	}
	else
	{
		off = PageAddItem(gpage, (Item) node, size, InvalidOffsetNumber, false, false);
		if (off == InvalidOffsetNumber)
		{
			GenericXLogAbort(state);
			return false;
		}
	}
	GenericXLogFinish(state);
	for (int i = 0; i < nvbufs; i++)
		UnlockReleaseBuffer(vbufs[i]);
	ItemPointerSet(tid, BufferGetBlockNumber(buf), off);
	return true;
}

static Size
page_room(Page page, Size size)
{
	bool		reuse;

	if (PageIsNew(page))
		return DiskannPageCapacity;
	if (!DiskannPageIsNode(page))
		return 0;
	if (find_slot(page, size, &reuse) != InvalidOffsetNumber)
		return DiskannPageCapacity;
	return 0;
}

/*
 * The page this backend last appended a node to, and its index.  An insert
 * appends its exact vector before its node, so the index's last page is
 * often a vector page by then: looking only there started a node page for
 * every insert or two, and an index filled by inserts kept two 1024-dimension
 * nodes a page where a build keeps three.
 */
static RelFileNode append_rel;
static BlockNumber append_page = InvalidBlockNumber;

static void
remember_append_page(Relation index, BlockNumber blkno)
{
	append_rel = index->rd_node;
	append_page = blkno;
}

/*
 * Puts the node on page blkno if it is a node page with room; sets *tid.
 * A page of no partition that takes it is remembered for the next insert.
 */
static bool
append_to_page(Relation index, const DiskannMeta *meta, BlockNumber blkno,
			   DiskannNode node, Size size, ItemPointer tid)
{
	Buffer		buf = ReadBuffer(index, blkno);
	bool		placed;

	LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
	placed = place_on_buffer(index, meta, buf, node, size, NULL, tid);
	if (placed && DiskannPageGetOpaque(BufferGetPage(buf))->next == InvalidBlockNumber)
		remember_append_page(index, blkno);
	UnlockReleaseBuffer(buf);
	return placed;
}

/*
 * Pages this backend started for nodes whose neighbourhood had no room, and
 * the nodes it placed since, for one index: a neighbourhood page is started
 * only while the backend's pages stay at least NEAR_PAGES_MIN_FILL full on
 * average, so data without neighbourhoods (every node's nearest pages full)
 * cannot leave a page a node.
 */
#define NEAR_PAGES_MIN_FILL 0.67
static RelFileNode started_rel;
static int64 started_pages = 0;
static int64 placed_nodes = 0;

static void
count_placement(Relation index, bool started_page)
{
	if (!RelFileNodeEquals(started_rel, index->rd_node))
	{
		started_rel = index->rd_node;
		started_pages = 0;
		placed_nodes = 0;
	}
	placed_nodes++;
	if (started_page)
		started_pages++;
}

static bool
may_start_page(Relation index, const DiskannMeta *meta)
{
	bool		counted = RelFileNodeEquals(started_rel, index->rd_node);
	double		pages = counted ? started_pages : 0;
	double		nodes = counted ? placed_nodes : 0;

	return (pages + 1) * meta->geo.nodes_per_page * NEAR_PAGES_MIN_FILL <=
		nodes + meta->geo.nodes_per_page;
}

/*
 * Puts the node on the page of one of its nearest nodes (near, nearest
 * first) that has room; sets *tid.  A walk reads a page for one node and
 * scores the others on it at the cost of a code distance each, so pages of
 * one neighbourhood give an index filled by inserts the locality a build
 * gives its partitions.
 */
static bool
place_near(Relation index, const DiskannMeta *meta, DiskannNode node, Size size,
		   const ItemPointerData *near, int nnear, ItemPointer tid)
{
	BlockNumber tried[NEAR_NODES];
	int			ntried = 0;

	for (int i = 0; i < nnear && ntried < NEAR_NODES; i++)
	{
		BlockNumber blkno = ItemPointerGetBlockNumber(&near[i]);
		bool		seen = false;
		Buffer		buf;
		bool		placed;

		for (int j = 0; j < ntried; j++)
			seen |= tried[j] == blkno;
		if (seen)
			continue;
		tried[ntried++] = blkno;
		buf = ReadBuffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		placed = !PageIsNew(BufferGetPage(buf)) &&
			place_on_buffer(index, meta, buf, node, size, NULL, tid);
		UnlockReleaseBuffer(buf);
		if (placed)
			return true;
	}
	return false;
}

/*
 * Writes the node into a slot of the index and returns where.  With vector
 * (a coded node), a freed slot takes the vector where its old one was;
 * anywhere else the vector is appended to the vector pages first, and the
 * node goes to the page of one of its nearest nodes (near) with room, or a
 * page of its own that its later neighbours will join, or the page this
 * backend last appended to.
 */
static ItemPointerData
place_node(Relation index, const DiskannMeta *meta, DiskannNode node, Size size,
		   const Vector *vector, const ItemPointerData *near, int nnear)
{
	bool		start_page;
	ItemPointerData tid;
	Buffer		buf;
	BlockNumber blkno;
	BlockNumber nblocks;

	/* pages vacuum freed slots on; the map may be stale, so check */
	while ((blkno = GetPageWithFreeSpace(index, MAXALIGN(size))) != InvalidBlockNumber)
	{
		bool		placed;
		Size		left;
		bool		free_slot = false;

		buf = ReadBuffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		placed = place_on_buffer(index, meta, buf, node, size, vector, &tid);
		left = page_room(BufferGetPage(buf), size);
		if (!placed && vector && left > 0 && DiskannPageIsNode(BufferGetPage(buf)))
			(void) find_slot(BufferGetPage(buf), size, &free_slot);
		UnlockReleaseBuffer(buf);
		if (placed)
		{
			RecordPageWithFreeSpace(index, blkno, left);
			count_placement(index, false);
			return tid;
		}
		/* the page's free slot has no vector space (a NULL row's): append one */
		if (vector && free_slot)
		{
			RecordPageWithFreeSpace(index, blkno, left);
			break;
		}
		/*
		 * Room for a new item but no freed slot (the end of a partition's
		 * last page): a coded node needs a slot with vector space, so the
		 * page is of no use to this index's inserts.
		 */
		RecordPageWithFreeSpace(index, blkno, vector ? 0 : left);
	}

	/* the exact vector first: a node never points at a missing one */
	if (vector)
		diskann_store_vector(index, vector->x, vector->dim, DiskannNodeCodeHead(node, &meta->geo));

	if (place_near(index, meta, node, size, near, nnear, &tid))
	{
		count_placement(index, false);
		return tid;
	}
	start_page = nnear > 0 && may_start_page(index, meta);
	count_placement(index, start_page);

	nblocks = RelationGetNumberOfBlocks(index);
	if (!start_page && append_page != InvalidBlockNumber && RelFileNodeEquals(append_rel, index->rd_node) &&
		append_page > DISKANN_METAPAGE_BLKNO && append_page < nblocks - 1 &&
		append_to_page(index, meta, append_page, node, size, &tid))
		return tid;
	if (!start_page && nblocks > DISKANN_METAPAGE_BLKNO + 1 &&
		append_to_page(index, meta, nblocks - 1, node, size, &tid))
		return tid;

	buf = diskann_new_buffer(index);
	if (!place_on_buffer(index, meta, buf, node, size, NULL, &tid))
		elog(ERROR, "diskann node of %zu bytes does not fit on a new page of \"%s\"",
			 size, RelationGetRelationName(index));
	UnlockReleaseBuffer(buf);
	/* a neighbourhood's page is left to its neighbours */
	if (!start_page)
		remember_append_page(index, ItemPointerGetBlockNumber(&tid));
	return tid;
}

static bool
tid_listed(const ItemPointerData *list, int n, ItemPointer tid)
{
	for (int i = 0; i < n; i++)
		if (ItemPointerEquals((ItemPointer) &list[i], tid))
			return true;
	return false;
}

/*
 * Adds the edge target -> newtid.  A full list is pruned over its members
 * and the new node (distances between codes, or exact for plain).  With
 * keep_new the new node stays in the pruned list in place of its farthest
 * member: the first node of a new neighbourhood (a document's first chunk)
 * is farther from its nearest node than that node's whole list, so pruning
 * alone would drop it, and leave it and every node later linked only to it
 * out of the walk's reach.
 */
void
diskann_add_back_edge(Relation index, const DiskannMeta *meta, ItemPointer target,
					  ItemPointer newtid, DiskannNode newnode, bool prune_if_full,
					  bool keep_new)
{
	const DiskannGeometry *g = &meta->geo;
	int			R = g->num_neighbors;

	/* the new node took the slot of the neighbour it chose (freed since) */
	if (ItemPointerEquals(target, newtid))
		return;
	for (int attempt = 0; attempt < BACK_EDGE_RETRIES; attempt++)
	{
		DiskannNode node;
		DiskannNodeSet set;
		ItemPointerData before[DISKANN_MAX_SLOTS];
		int			nbefore;

		/* copy the target and its list (the set grows only when pruning) */
		diskann_nodeset_init(&set, meta, 1);
		if (!diskann_nodeset_load(&set, index, target))
			return;				/* freed meanwhile */
		node = DiskannNodeSetGet(&set, 0);
		nbefore = Min(node->nneighbors, g->slots);
		memcpy(before, DiskannNodeNeighbors(node, g), sizeof(ItemPointerData) * nbefore);
		if (tid_listed(before, nbefore, newtid))
			return;

		if (nbefore < g->slots)
		{
			/* room left: append, if the list is as we saw it */
			ItemPointerData after[DISKANN_MAX_SLOTS];

			memcpy(after, before, sizeof(ItemPointerData) * nbefore);
			after[nbefore] = *newtid;
			if (diskann_swap_neighbors(index, g, target, before, nbefore, after, nbefore + 1) !=
				DISKANN_SWAP_CHANGED)
				return;
			continue;
		}

		if (!prune_if_full)
			return;

		/* full: prune over the current neighbours and the new node */
		{
			DiskannCodeQuery cq;
			float4	   *unit = palloc(sizeof(float4) * g->dim);
			ItemPointerData after[DISKANN_MAX_SLOTS];
			int			nafter;

			diskann_node_unit_vector(DiskannNodeSetGet(&set, 0), meta, unit);
			if (g->layout != DISKANN_LAYOUT_PLAIN)
				diskann_code_query_init(&cq, unit, g->dim);
			diskann_nodeset_add(&set, newtid, newnode);
			for (int i = 0; i < nbefore; i++)
				diskann_nodeset_load(&set, index, &before[i]);
			nafter = diskann_prune_around_first(&set, unit, &cq, R, after);
			if (keep_new && !tid_listed(after, nafter, newtid))
			{
				if (nafter < R)
					nafter++;
				after[nafter - 1] = *newtid;
			}
			if (diskann_swap_neighbors(index, g, target, before, nbefore, after, nafter) !=
				DISKANN_SWAP_CHANGED)
				return;
		}
	}
}

/* Adds a heap row's vector (or NULL) to the index. */
void
diskann_insert_vector(Relation index, ItemPointer heaptid, Vector *v, bool isnull)
{
	DiskannMeta meta;
	DiskannNode node;
	ItemPointerData itid;
	int		   *chosen = NULL;
	int			nchosen = 0;
	DiskannNodeSet cands;
	float4	   *new_entry = NULL;	/* unit vector, when the node opens a
									 * neighbourhood */
	ItemPointerData near[NEAR_NODES];
	int			nnear = 0;

	diskann_read_meta(index, &meta);
	if (!isnull && meta.geo.dim == 0)
	{
		diskann_set_dimensions(index, v->dim);
		diskann_read_meta(index, &meta);
	}
	if (!isnull && v->dim != meta.geo.dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("expected %d dimensions, not %d", meta.geo.dim, v->dim),
				 errdetail("Index \"%s\" holds vectors of %d dimensions.",
						   RelationGetRelationName(index), meta.geo.dim)));
	node = palloc0(meta.geo.node_size);
	if (isnull)
		diskann_form_special_node(node, &meta, heaptid, DISKANN_NODE_NULL);
	else
		diskann_form_node(node, &meta, heaptid, v);

	if (DiskannNodeInGraph(node) && ItemPointerIsValid(&meta.entry))
	{
		DiskannSearch search;
		float	   *dist;

		diskann_search_init(&search, index, &meta, v->x, v->dim);
		/*
		 * A narrower search than the build's: the list is capped at
		 * num_neighbors (at least INSERT_MIN_LIST) and only the first and
		 * the last third of each list are followed (a pruned list keeps
		 * its nearest neighbours first; back edges are appended).  It
		 * still finds the new node's neighbourhood, at a fraction of the
		 * pages.
		 */
		search.max_fanout = Max(meta.geo.num_neighbors / 3, 8);
		diskann_search_start(&search);
		diskann_search_converge(&search, Min(meta.search_list_size,
											 Max(meta.geo.num_neighbors, INSERT_MIN_LIST)));

		/* candidates: the nodes the search expanded (Vamana's visited set) */
		{
			int			nexpanded = 0;

			for (int i = 0; i < search.nnodes; i++)
				nexpanded += search.nodes[i].expanded ? 1 : 0;
			diskann_nodeset_init(&cands, &meta, nexpanded);
		}
		for (int i = 0; i < search.nnodes; i++)
			if (search.nodes[i].expanded && DiskannFlagsInGraph(search.nodes[i].flags) &&
				!(search.nodes[i].flags & DISKANN_NODE_DEAD))
				diskann_nodeset_load(&cands, index, &search.nodes[i].itid);
		dist = palloc(sizeof(float) * Max(cands.n, 1));
		for (int i = 0; i < cands.n; i++)
			dist[i] = diskann_node_distance_to(&meta, DiskannNodeSetGet(&cands, i),
											   search.unit_query, &search.cq);
		chosen = palloc(sizeof(int) * meta.geo.num_neighbors);
		nchosen = diskann_prune_nodeset(&cands, dist, cands.n, meta.geo.num_neighbors, chosen);
		for (int i = 0; i < nchosen; i++)
			DiskannNodeNeighbors(node, &meta.geo)[i] = cands.tids[chosen[i]];
		node->nneighbors = nchosen;
		nnear = nearest_nodes(&cands, dist, near);
		if (opens_neighbourhood(&cands, dist) &&
			meta.entry_count < RelationGetNumberOfBlocks(index))
			new_entry = search.unit_query;
	}

	itid = place_node(index, &meta, node, meta.geo.node_size,
					  DiskannNodeInGraph(node) && meta.geo.layout != DISKANN_LAYOUT_PLAIN ? v : NULL,
					  near, nnear);

	if (DiskannNodeInGraph(node))
	{
		if (!ItemPointerIsValid(&meta.entry))
			diskann_set_entry(index, &itid, true);
		else if (new_entry)
			diskann_add_entry(index, &itid, new_entry);
		/*
		 * A back edge goes to each of the nearest neighbours with room in
		 * its list; a full list is pruned again only for the nearest few,
		 * which keeps an insert to a few page changes and no wide prunes.
		 */
		for (int i = 0; i < Min(nchosen, InsertBackEdges(meta.geo.num_neighbors)); i++)
			diskann_add_back_edge(index, &meta, &cands.tids[chosen[i]], &itid, node,
								  i < INSERT_PRUNED_BACK_EDGES, i < INSERT_PRUNED_BACK_EDGES);
	}
}

bool
diskann_insert(Relation index, Datum *values, bool *isnull,
			   ItemPointer ht_ctid, Relation heapRel,
			   IndexUniqueCheck checkUnique, bool indexUnchanged,
			   IndexInfo *indexInfo)
{
	MemoryContext ctx;
	MemoryContext oldctx;

	ctx = AllocSetContextCreate(CurrentMemoryContext, "diskann insert",
								ALLOCSET_DEFAULT_SIZES);
	oldctx = MemoryContextSwitchTo(ctx);
	diskann_insert_vector(index, ht_ctid, isnull[0] ? NULL : DatumGetVector(values[0]), isnull[0]);
	MemoryContextSwitchTo(oldctx);
	MemoryContextDelete(ctx);
	return false;
}
