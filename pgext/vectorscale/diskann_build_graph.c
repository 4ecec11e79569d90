/*
 * diskann_build_graph.c
 *    Builds the Vamana graph of CREATE INDEX in memory, in batches, on
 *    several threads.
 *
 * Two passes over the nodes in random orders, as Vamana builds: the first
 * with alpha 1 (short edges only, a well-knit neighbourhood graph), the
 * second with the index's alpha (long edges kept, so walks cross the data
 * in a few hops and clusters stay connected).  Every node's search starts
 * from the entry points whose sign codes are nearest its own (and the
 * medoid), as a scan's does.
 *
 * A pass takes its nodes in batches that grow to a fiftieth of the nodes.
 * Within a batch every node's greedy search and robust prune run in
 * parallel against the graph as it was before the batch (read only); then
 * the batch's lists are set, its back edges grouped by target node, and
 * each target's list is extended or pruned, again in parallel (one thread
 * per target).  Nothing depends on which thread did what, so a table gives
 * the same graph whatever the thread count.
 *
 * The threads run plain C over memory allocated beforehand: no PostgreSQL
 * function is called from them, no error can be raised in them, and they
 * have every signal blocked, so only the backend's own thread handles
 * signals.  Interrupts are checked between batches, when no thread runs.
 */
#include "postgres.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "common/pg_prng.h"
#include "miscadmin.h"

#include "diskann.h"
#include "diskann_build_graph.h"

/* pruning factor of the first pass: short edges only */
#define FIRST_PASS_ALPHA	1.0f
#define FIRST_PASS_MIN_LIST	32
/* thirds of the build's list the second pass searches with */
#define SECOND_PASS_LIST_SHARE	2

/* edges the build makes sure point at every node */
#define MIN_IN_EDGES		4

/* batches grow to this share of the nodes (and at least MIN_MAX_BATCH) */
#define MAX_BATCH_DIVISOR	50
#define MIN_MAX_BATCH		64

/* items a thread takes at a time */
#define SEARCH_CHUNK		4
#define TARGET_CHUNK		32

typedef struct IdDist
{
	float		d;
	int32		id;
} IdDist;

struct BuildShared;

typedef struct Worker
{
	struct BuildShared *sh;
	pthread_t	thread;
	bool		started;

	uint32	   *stamp;			/* per node: >= gen met, gen + 1 expanded */
	uint32		gen;
	int32	   *list;			/* search list, nearest first */
	float	   *ldist;
	bool	   *lexp;
	int32	   *vis;			/* expanded nodes and their distances */
	float	   *vdist;
	int64		vis_cap;
	IdDist	   *order;			/* prune scratch */
	int32	   *cand;
	float	   *cdist;
	int			cand_cap;
	uint64	   *bits;
	DiskannTopKItem top_items[DISKANN_START_ENTRIES];
	int64		distances;		/* all distances computed */
	int64		prune_distances;	/* of those, while pruning */
} Worker;

typedef struct BuildShared
{
	DiskannGraphBuild *gb;
	float		alpha;
	int			L;
	bool		second_pass;	/* prune over the current list too */

	int			phase;			/* 0: searches, 1: back edges, 2: start points */
	int			nitems;
	int			chunk;
	int			next;			/* next item to take (atomic) */

	/* searches of a batch */
	const int64 *batch;
	int32	   *out;			/* R per batch node */
	uint16	   *outdeg;

	/* where each node's searches start (both passes) */
	int32	   *starts;			/* DISKANN_BUILD_STARTS per node */
	uint8	   *nstarts;
	int64		first_node;		/* of the slice being computed */

	/* back edges: (target << 32 | source), sorted; groups of one target */
	uint64	   *pairs;
	int		   *group_start;	/* ngroups + 1 */

	Worker	   *workers;
	int			nworkers;
} BuildShared;

int
diskann_build_threads(void)
{
	long		ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	int			n = max_parallel_maintenance_workers + 1;

	if (ncpu > 0 && n > ncpu)
		n = (int) ncpu;
	return Max(1, Min(n, 16));
}

/* A few entries per cluster of any size worth finding, and a bounded start-up cost. */
int
diskann_entry_count(int64 n)
{
	int64		k = n / 32;

	k = Max(k, Min(n, 64));
	return (int) Min(k, 4096);
}

static inline float
distance(const DiskannGraphBuild *gb, int64 a, int64 b)
{
	int32		dot = diskann_int8_dot(gb->qvecs + a * gb->dim, gb->qvecs + b * gb->dim, gb->dim);

	return 1.0f - (float) dot * gb->qscale[a] * gb->qscale[b];
}

/* neighbours whose vectors are requested before they are scored */
#define PREFETCH_AHEAD		2

/* Asks for a build vector's cache lines (a search meets them in no order). */
static inline void
prefetch_vector(const DiskannGraphBuild *gb, int64 id)
{
	const char *v = (const char *) (gb->qvecs + id * gb->dim);

	for (int off = 0; off < gb->dim; off += 64)
		__builtin_prefetch(v + off);
}

static inline float
worker_distance(Worker *w, int64 a, int64 b)
{
	w->distances++;
	return distance(w->sh->gb, a, b);
}

static int
id_dist_cmp(const void *a, const void *b)
{
	const IdDist *x = a;
	const IdDist *y = b;

	if (x->d != y->d)
		return x->d < y->d ? -1 : 1;
	return x->id < y->id ? -1 : x->id > y->id ? 1 : 0;
}

/*
 * Robust prune of p's candidates (ids with distances from p) into out[];
 * returns how many were kept (at most max_degree).  Candidates are taken
 * nearest first, and one is kept unless a node kept before it is nearer to
 * it, by the factor alpha, than p is.  Checking each candidate against the
 * kept ones (stopping at the first that rules it out) gives the same
 * choice as striking out candidates after each kept one, but computes far
 * fewer distances when most candidates are kept (tight clusters) and stops
 * at max_degree.
 */
static int
robust_prune(Worker *w, int64 p, const int32 *ids, const float *dist, int n,
			 float alpha, int max_degree, int32 *out)
{
	int			nchosen = 0;

	for (int i = 0; i < n; i++)
	{
		w->order[i].d = dist[i];
		w->order[i].id = ids[i];
	}
	qsort(w->order, n, sizeof(IdDist), id_dist_cmp);
	for (int i = 0; i < n && nchosen < max_degree; i++)
	{
		int32		c = w->order[i].id;
		bool		occluded = c == p || (i > 0 && w->order[i - 1].id == c);

		for (int k = 0; k < nchosen && !occluded; k++)
		{
			w->prune_distances++;
			occluded = alpha * worker_distance(w, out[k], c) <= w->order[i].d;
		}
		if (!occluded)
			out[nchosen++] = c;
	}
	return nchosen;
}

/* Inserts (id, d) into the sorted search list of at most L. */
static inline void
list_insert(Worker *w, int *nlist, int L, int32 id, float d)
{
	int			pos;

	if (*nlist == L && d >= w->ldist[L - 1])
		return;
	pos = *nlist < L ? *nlist : L - 1;
	while (pos > 0 && w->ldist[pos - 1] > d)
	{
		w->list[pos] = w->list[pos - 1];
		w->ldist[pos] = w->ldist[pos - 1];
		w->lexp[pos] = w->lexp[pos - 1];
		pos--;
	}
	w->list[pos] = id;
	w->ldist[pos] = d;
	w->lexp[pos] = false;
	if (*nlist < L)
		(*nlist)++;
}

static void
next_generation(Worker *w, int64 n)
{
	w->gen += 2;
	if (w->gen < 2)
	{
		memset(w->stamp, 0, sizeof(uint32) * n);
		w->gen = 2;
	}
}

/*
 * Greedy search for node p with a list of L, from the given starts; the
 * expanded nodes go to vis/vdist.  Returns how many.
 */
static int
greedy_search(Worker *w, int64 p, const int32 *starts, int nstarts, int L)
{
	const DiskannGraphBuild *gb = w->sh->gb;
	uint32		gen;
	int			nlist = 0;
	int			nvis = 0;
	int32		fresh[DISKANN_MAX_SLOTS];
	int			nnew;

	next_generation(w, gb->n);
	gen = w->gen;
	w->stamp[p] = gen + 1;
	for (int i = 0; i < nstarts; i++)
	{
		int32		s = starts[i];

		if (w->stamp[s] >= gen)
			continue;
		w->stamp[s] = gen;
		list_insert(w, &nlist, L, s, worker_distance(w, p, s));
	}
	for (;;)
	{
		int			k;
		int32		cur;
		const int32 *edges;
		int			deg;

		for (k = 0; k < nlist && w->lexp[k]; k++)
			;
		if (k == nlist)
			break;
		w->lexp[k] = true;
		cur = w->list[k];
		w->stamp[cur] = gen + 1;
		if (nvis < w->vis_cap)
		{
			w->vis[nvis] = cur;
			w->vdist[nvis++] = w->ldist[k];
		}
		edges = gb->adj + (int64) cur * gb->Rcap;
		deg = gb->degree[cur];
		/* the vectors to score, fetched from memory ahead of their use */
		nnew = 0;
		for (int e = 0; e < deg; e++)
		{
			int32		j = edges[e];

			if (w->stamp[j] >= gen)
				continue;
			w->stamp[j] = gen;
			fresh[nnew++] = j;
			if (nnew <= PREFETCH_AHEAD)
				prefetch_vector(gb, j);
		}
		for (int e = 0; e < nnew; e++)
		{
			if (e + PREFETCH_AHEAD < nnew)
				prefetch_vector(gb, fresh[e + PREFETCH_AHEAD]);
			list_insert(w, &nlist, L, fresh[e], worker_distance(w, p, fresh[e]));
		}
	}
	return nvis;
}

/* The entries nearest p by sign codes, plus the medoid. */
static int
start_points(Worker *w, int64 p, int32 *starts)
{
	const DiskannGraphBuild *gb = w->sh->gb;
	int			words = diskann_sign_words(gb->dim);
	DiskannTopK top;
	int			n = 0;

	diskann_sign_bits_int8(gb->qvecs + p * gb->dim, gb->qscale[p], gb->centre, gb->dim, w->bits);
	top.k = DISKANN_START_ENTRIES;
	top.n = 0;
	top.items = w->top_items;
	for (int i = 0; i < gb->nentries; i++)
		diskann_topk_offer(&top, diskann_hamming(w->bits, gb->entry_bits + (Size) i * words, words), i);
	for (int i = 0; i < top.n; i++)
		starts[n++] = gb->entries[top.items[i].slot];
	/* the nearest of them by bytes: the node's partition seed */
	if (gb->seed_of)
	{
		int32		best = n > 0 ? starts[0] : (int32) p;
		float		best_d = INFINITY;

		for (int i = 0; i < n; i++)
		{
			float		d = starts[i] == p ? -INFINITY : distance(gb, p, starts[i]);

			if (d < best_d)
			{
				best_d = d;
				best = starts[i];
			}
		}
		gb->seed_of[p] = best;
	}
	starts[n++] = (int32) gb->medoid;
	return n;
}

/* A batch node's out-edges: pruned from what its search expanded. */
static void
search_item(Worker *w, int item)
{
	BuildShared *sh = w->sh;
	const DiskannGraphBuild *gb = sh->gb;
	int64		p = sh->batch[item];
	const int32 *starts = sh->starts + p * DISKANN_BUILD_STARTS;
	int			nstarts = sh->nstarts[p];
	int			nvis = greedy_search(w, p, starts, nstarts, sh->L);
	int			ncand;

	/* the nearest list-size nodes expanded are enough to prune from */
	if (nvis > sh->L)
	{
		for (int i = 0; i < nvis; i++)
		{
			w->order[i].d = w->vdist[i];
			w->order[i].id = w->vis[i];
		}
		qsort(w->order, nvis, sizeof(IdDist), id_dist_cmp);
		nvis = sh->L;
		for (int i = 0; i < nvis; i++)
		{
			w->cand[i] = w->order[i].id;
			w->cdist[i] = w->order[i].d;
		}
	}
	else
	{
		memcpy(w->cand, w->vis, sizeof(int32) * nvis);
		memcpy(w->cdist, w->vdist, sizeof(float) * nvis);
	}
	ncand = nvis;
	/* the second pass prunes over the node's current list as well */
	if (sh->second_pass)
	{
		const int32 *edges = gb->adj + p * gb->Rcap;
		uint32		expanded = w->gen + 1;

		for (int e = 0; e < gb->degree[p]; e++)
		{
			int32		j = edges[e];

			if (w->stamp[j] == expanded)
				continue;
			w->stamp[j] = expanded;
			w->cand[ncand] = j;
			w->cdist[ncand++] = worker_distance(w, p, j);
		}
	}
	sh->outdeg[item] = (uint16) robust_prune(w, p, w->cand, w->cdist, ncand, sh->alpha, gb->R,
											 sh->out + (int64) item * gb->R);
}

/* A target's back edges from the batch: appended while there is room, else pruned. */
static void
target_item(Worker *w, int group)
{
	BuildShared *sh = w->sh;
	DiskannGraphBuild *gb = sh->gb;
	int			from = sh->group_start[group];
	int			to = sh->group_start[group + 1];
	int64		j = (int64) (sh->pairs[from] >> 32);
	int32	   *edges = gb->adj + j * gb->Rcap;
	int			deg = gb->degree[j];
	int			n = 0;

	for (int i = 0; i < deg; i++)
		w->cand[n++] = edges[i];
	for (int i = from; i < to; i++)
	{
		int32		src = (int32) (sh->pairs[i] & 0xFFFFFFFF);
		bool		present = src == j;

		for (int k = 0; k < deg && !present; k++)
			present = edges[k] == src;
		if (!present)
			w->cand[n++] = src;
	}
	if (n <= gb->Rcap)
	{
		/* lists may run over R up to Rcap: pruning is paid once per slack */
		memcpy(edges, w->cand, sizeof(int32) * n);
		gb->degree[j] = (uint16) n;
		return;
	}
	for (int i = 0; i < n; i++)
		w->cdist[i] = worker_distance(w, j, w->cand[i]);
	{
		int32		kept[DISKANN_MAX_SLOTS];
		int			nkept = robust_prune(w, j, w->cand, w->cdist, n, sh->alpha, gb->R, kept);

		memcpy(edges, kept, sizeof(int32) * nkept);
		gb->degree[j] = (uint16) nkept;
	}
}

static void
run_items(Worker *w)
{
	BuildShared *sh = w->sh;

	for (;;)
	{
		int			first = __atomic_fetch_add(&sh->next, sh->chunk, __ATOMIC_RELAXED);
		int			last;

		if (first >= sh->nitems)
			break;
		last = Min(first + sh->chunk, sh->nitems);
		for (int i = first; i < last; i++)
		{
			if (sh->phase == 0)
				search_item(w, i);
			else if (sh->phase == 1)
				target_item(w, i);
			else
			{
				int64		p = sh->first_node + i;

				sh->nstarts[p] = (uint8) start_points(w, p, sh->starts + p * DISKANN_BUILD_STARTS);
			}
		}
	}
}

static void *
worker_main(void *arg)
{
	run_items((Worker *) arg);
	return NULL;
}

/*
 * Runs the phase's items on the workers; the calling thread is worker 0.
 * A thread that cannot be started leaves its share to the others.
 */
static void
run_parallel(BuildShared *sh, int phase, int nitems, int chunk)
{
	int			want = Min(sh->nworkers, (nitems + chunk - 1) / chunk);
	sigset_t	all;
	sigset_t	old;

	sh->phase = phase;
	sh->nitems = nitems;
	sh->chunk = chunk;
	__atomic_store_n(&sh->next, 0, __ATOMIC_SEQ_CST);
	if (want > 1)
	{
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &old);
		for (int t = 1; t < want; t++)
			sh->workers[t].started =
				pthread_create(&sh->workers[t].thread, NULL, worker_main, &sh->workers[t]) == 0;
		pthread_sigmask(SIG_SETMASK, &old, NULL);
	}
	run_items(&sh->workers[0]);
	for (int t = 1; t < want; t++)
	{
		if (sh->workers[t].started)
			pthread_join(sh->workers[t].thread, NULL);
		sh->workers[t].started = false;
	}
}

static int
uint64_cmp(const void *a, const void *b)
{
	uint64		x = *(const uint64 *) a;
	uint64		y = *(const uint64 *) b;

	return x < y ? -1 : x > y ? 1 : 0;
}

/*
 * Reorders n rows of rowsize bytes in place so that row i becomes the row
 * that was at from[i] (cycle by cycle, one row of scratch).
 */
static void
gather_rows(char *base, Size rowsize, const int32 *from, int64 n, uint8 *done, char *tmp)
{
	memset(done, 0, (Size) n);
	for (int64 start = 0; start < n; start++)
	{
		int64		i = start;

		if (done[start] || from[start] == start)
			continue;
		memcpy(tmp, base + start * rowsize, rowsize);
		for (;;)
		{
			int64		j = from[i];

			done[i] = 1;
			if (j == start)
			{
				memcpy(base + i * rowsize, tmp, rowsize);
				break;
			}
			memcpy(base + i * rowsize, base + j * rowsize, rowsize);
			i = j;
		}
	}
}

/*
 * A search reads the byte vectors of the nodes it meets, about a thousand
 * scattered vectors a node; in the table's order they lie all over memory
 * and the walk waits on memory more than it computes.  Numbering the nodes
 * by their nearest entry point first puts a neighbourhood's vectors side
 * by side, so a walk within it stays in the caches.  The build's vectors
 * and start points are reordered for the passes and the graph is mapped
 * back to the table's order afterwards.
 */
static void
renumber_by_entry(BuildShared *sh, int32 *perm, int32 *inv, uint8 *done)
{
	DiskannGraphBuild *gb = sh->gb;
	int64		n = gb->n;
	uint64	   *keys = palloc_extended(sizeof(uint64) * n, MCXT_ALLOC_HUGE);
	char	   *tmp = palloc(Max(gb->dim, (int) sizeof(int32) * DISKANN_BUILD_STARTS));

	for (int64 p = 0; p < n; p++)
	{
		uint32		key = sh->nstarts[p] > 0 ? (uint32) sh->starts[p * DISKANN_BUILD_STARTS] : 0;

		keys[p] = ((uint64) key << 32) | (uint64) p;
	}
	qsort(keys, n, sizeof(uint64), uint64_cmp);
	for (int64 i = 0; i < n; i++)
	{
		perm[i] = (int32) (keys[i] & 0xFFFFFFFF);
		inv[perm[i]] = (int32) i;
	}
	pfree(keys);

	gather_rows((char *) gb->qvecs, gb->dim, perm, n, done, tmp);
	gather_rows((char *) gb->qscale, sizeof(float), perm, n, done, tmp);
	gather_rows((char *) sh->starts, sizeof(int32) * DISKANN_BUILD_STARTS, perm, n, done, tmp);
	gather_rows((char *) sh->nstarts, sizeof(uint8), perm, n, done, tmp);
	/* only a node's first nstarts slots hold start points */
	for (int64 p = 0; p < n; p++)
		for (int k = 0; k < sh->nstarts[p]; k++)
			sh->starts[p * DISKANN_BUILD_STARTS + k] = inv[sh->starts[p * DISKANN_BUILD_STARTS + k]];
	pfree(tmp);
}

/* Puts the vectors back in the table's order and the graph with them. */
static void
restore_table_order(BuildShared *sh, const int32 *perm, const int32 *inv, uint8 *done)
{
	DiskannGraphBuild *gb = sh->gb;
	int64		n = gb->n;
	char	   *tmp = palloc(Max(gb->dim, (int) sizeof(int32) * gb->Rcap));

	for (int64 i = 0; i < n; i++)
		for (int e = 0; e < gb->degree[i]; e++)
			gb->adj[i * gb->Rcap + e] = perm[gb->adj[i * gb->Rcap + e]];
	gather_rows((char *) gb->qvecs, gb->dim, inv, n, done, tmp);
	gather_rows((char *) gb->qscale, sizeof(float), inv, n, done, tmp);
	gather_rows((char *) gb->adj, sizeof(int32) * gb->Rcap, inv, n, done, tmp);
	gather_rows((char *) gb->degree, sizeof(uint16), inv, n, done, tmp);
	pfree(tmp);
}

static void
shuffle(int64 *order, int64 n, pg_prng_state *rng)
{
	for (int64 i = 0; i < n; i++)
		order[i] = i;
	for (int64 i = n - 1; i > 0; i--)
	{
		int64		k = (int64) pg_prng_uint64_range(rng, 0, i);
		int64		t = order[i];

		order[i] = order[k];
		order[k] = t;
	}
}

/* One pass over the nodes in the given order. */
static void
build_pass(BuildShared *sh, const int64 *order, float alpha, int L, bool second_pass,
		   int max_batch, DiskannBuildProgress progress, void *arg, int64 done_before,
		   int64 total)
{
	DiskannGraphBuild *gb = sh->gb;
	int64		pos = 0;
	/* the first pass grows its batches with the graph, the second has one */
	int64		batch = second_pass ? max_batch : 1;

	sh->alpha = alpha;
	sh->L = L;
	sh->second_pass = second_pass;
	while (pos < gb->n)
	{
		int			nb = (int) Min(batch, gb->n - pos);
		int			npairs = 0;
		int			ngroups = 0;

		sh->batch = order + pos;
		run_parallel(sh, 0, nb, SEARCH_CHUNK);

		/* the batch's lists, and its back edges by target */
		for (int b = 0; b < nb; b++)
		{
			int64		p = sh->batch[b];
			const int32 *out = sh->out + (int64) b * gb->R;

			memcpy(gb->adj + p * gb->Rcap, out, sizeof(int32) * sh->outdeg[b]);
			gb->degree[p] = sh->outdeg[b];
			for (int e = 0; e < sh->outdeg[b]; e++)
				sh->pairs[npairs++] = ((uint64) (uint32) out[e] << 32) | (uint32) p;
		}
		qsort(sh->pairs, npairs, sizeof(uint64), uint64_cmp);
		for (int i = 0; i < npairs; i++)
			if (i == 0 || (sh->pairs[i] >> 32) != (sh->pairs[i - 1] >> 32))
				sh->group_start[ngroups++] = i;
		sh->group_start[ngroups] = npairs;
		run_parallel(sh, 1, ngroups, TARGET_CHUNK);

		pos += nb;
		batch = Min(batch * 2, max_batch);
		progress(arg, done_before + pos, total);
	}
}

/*
 * Pruning can leave a node with no edge pointing at it from its own
 * neighbourhood: every neighbour keeps nearer nodes, and the walk then finds
 * it only by chance (from farther away, or with a much longer list).  Each
 * such node gets back edges from its nearest out-neighbours that have a
 * free slot in their list, until MIN_IN_EDGES point at it.
 */
static void
ensure_in_edges(DiskannGraphBuild *gb)
{
	uint16	   *indeg = palloc_extended(sizeof(uint16) * gb->n, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);

	for (int64 p = 0; p < gb->n; p++)
		for (int e = 0; e < gb->degree[p]; e++)
		{
			int32		j = gb->adj[p * gb->Rcap + e];

			if (indeg[j] < PG_UINT16_MAX)
				indeg[j]++;
		}
	for (int64 p = 0; p < gb->n; p++)
	{
		/* out-edges are kept nearest first */
		for (int e = 0; e < gb->degree[p] && indeg[p] < MIN_IN_EDGES; e++)
		{
			int32		j = gb->adj[p * gb->Rcap + e];
			int32	   *edges = gb->adj + (int64) j * gb->Rcap;
			bool		present = false;

			if (gb->degree[j] >= gb->Rcap)
				continue;
			for (int k = 0; k < gb->degree[j] && !present; k++)
				present = edges[k] == (int32) p;
			if (present)
				continue;
			edges[gb->degree[j]++] = (int32) p;
			indeg[p]++;
		}
	}
	pfree(indeg);
}

void
diskann_graph_build(DiskannGraphBuild *gb, DiskannBuildProgress progress, void *arg)
{
	BuildShared sh;
	int64		n = gb->n;
	int64	   *order = palloc_extended(sizeof(int64) * n, MCXT_ALLOC_HUGE);
	int			max_batch = (int) Min(n, Max(MIN_MAX_BATCH, n / MAX_BATCH_DIVISOR));
	/* the first pass only has to knit neighbourhoods: a narrow list will do */
	int			first_L = Min(gb->L, Max(gb->R / 2, FIRST_PASS_MIN_LIST));

	/*
	 * The second pass starts from a knit graph, so its searches converge
	 * with two thirds of the list: its cost (search and a prune over what it
	 * expanded, mostly the prune) grows with the list, while scans prove
	 * their order against the partitions whatever the graph's quality.
	 */
	int			second_L = Max(gb->R, gb->L * SECOND_PASS_LIST_SHARE / 3);
	int			words = diskann_sign_words(gb->dim);
	int			cand_cap = Max(gb->L, first_L) + gb->Rcap + max_batch + DISKANN_START_ENTRIES + 2;
	pg_prng_state rng;
	int32	   *perm;
	int32	   *inv;
	uint8	   *done;

	memset(&sh, 0, sizeof(sh));
	sh.gb = gb;
	sh.nworkers = Max(1, gb->nthreads);
	sh.out = palloc_extended(sizeof(int32) * gb->R * (Size) max_batch, MCXT_ALLOC_HUGE);
	sh.outdeg = palloc(sizeof(uint16) * max_batch);
	sh.pairs = palloc_extended(sizeof(uint64) * gb->R * (Size) max_batch, MCXT_ALLOC_HUGE);
	sh.group_start = palloc_extended(sizeof(int) * ((Size) gb->R * max_batch + 1), MCXT_ALLOC_HUGE);
	sh.workers = palloc0(sizeof(Worker) * sh.nworkers);
	for (int t = 0; t < sh.nworkers; t++)
	{
		Worker	   *w = &sh.workers[t];

		w->sh = &sh;
		w->stamp = palloc_extended(sizeof(uint32) * n, MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
		w->gen = 0;
		w->list = palloc(sizeof(int32) * (Max(gb->L, first_L) + 1));
		w->ldist = palloc(sizeof(float) * (Max(gb->L, first_L) + 1));
		w->lexp = palloc(sizeof(bool) * (Max(gb->L, first_L) + 1));
		w->vis_cap = n + 1;
		w->vis = palloc_extended(sizeof(int32) * w->vis_cap, MCXT_ALLOC_HUGE);
		w->vdist = palloc_extended(sizeof(float) * w->vis_cap, MCXT_ALLOC_HUGE);
		w->cand_cap = (int) Max(cand_cap, Min(n + 1, (int64) INT_MAX / 16));
		w->order = palloc_extended(sizeof(IdDist) * w->cand_cap, MCXT_ALLOC_HUGE);
		w->cand = palloc_extended(sizeof(int32) * w->cand_cap, MCXT_ALLOC_HUGE);
		w->cdist = palloc_extended(sizeof(float) * w->cand_cap, MCXT_ALLOC_HUGE);
		w->bits = palloc(sizeof(uint64) * words);
	}
	/* settles the kernel choice before any thread calls it */
	(void) diskann_int8_dot(gb->qvecs, gb->qvecs, gb->dim);

	/* a fixed seed: the same table gives the same graph */
	pg_prng_seed(&rng, 0x5eed);
	shuffle(order, n, &rng);

	/* entries: the first nodes of the random order, a uniform sample */
	gb->nentries = diskann_entry_count(n);
	gb->entries = palloc(sizeof(int32) * Max(gb->nentries, 1));
	gb->entry_bits = palloc_extended(sizeof(uint64) * words * (Size) Max(gb->nentries, 1), MCXT_ALLOC_HUGE);
	for (int i = 0; i < gb->nentries; i++)
	{
		int64		p = order[i];

		gb->entries[i] = (int32) p;
		diskann_sign_bits_int8(gb->qvecs + p * gb->dim, gb->qscale[p], gb->centre, gb->dim,
							   gb->entry_bits + (Size) i * words);
	}

	sh.starts = palloc_extended(sizeof(int32) * DISKANN_BUILD_STARTS * (Size) n, MCXT_ALLOC_HUGE);
	sh.nstarts = palloc_extended(sizeof(uint8) * (Size) n, MCXT_ALLOC_HUGE);
	/* in slices, so that interrupts are seen between them */
	for (int64 first = 0; first < n; first += max_batch)
	{
		sh.first_node = first;
		run_parallel(&sh, 2, (int) Min(max_batch, n - first), TARGET_CHUNK);
		progress(arg, 0, 2 * n);
	}

	perm = palloc_extended(sizeof(int32) * n, MCXT_ALLOC_HUGE);
	inv = palloc_extended(sizeof(int32) * n, MCXT_ALLOC_HUGE);
	done = palloc_extended(sizeof(uint8) * n, MCXT_ALLOC_HUGE);
	renumber_by_entry(&sh, perm, inv, done);
	for (int64 i = 0; i < n; i++)
		order[i] = inv[order[i]];

	build_pass(&sh, order, FIRST_PASS_ALPHA, first_L, false, max_batch, progress, arg, 0, 2 * n);
	shuffle(order, n, &rng);
	build_pass(&sh, order, DISKANN_ALPHA, second_L, true, max_batch, progress, arg, n, 2 * n);
	ensure_in_edges(gb);
	restore_table_order(&sh, perm, inv, done);
	pfree(perm);
	pfree(inv);
	pfree(done);

	gb->distances = 0;
	gb->prune_distances = 0;
	for (int t = 0; t < sh.nworkers; t++)
	{
		gb->distances += sh.workers[t].distances;
		gb->prune_distances += sh.workers[t].prune_distances;
	}
	for (int t = 0; t < sh.nworkers; t++)
	{
		Worker	   *w = &sh.workers[t];

		pfree(w->stamp);
		pfree(w->list);
		pfree(w->ldist);
		pfree(w->lexp);
		pfree(w->vis);
		pfree(w->vdist);
		pfree(w->order);
		pfree(w->cand);
		pfree(w->cdist);
		pfree(w->bits);
	}
	pfree(sh.workers);
	pfree(sh.out);
	pfree(sh.outdeg);
	pfree(sh.pairs);
	pfree(sh.group_start);
	pfree(sh.starts);
	pfree(sh.nstarts);
	pfree(order);
}
