/*
 * diskann_entries.c
 *    The graph's entry points: a sample of its nodes, each with a sign code.
 *
 * One entry point is not enough on clustered data: a greedy walk from the
 * medoid towards a query in another, unrelated cluster sees no gradient to
 * follow and stays where it started.  The build therefore keeps a sample of
 * nodes (a few per cluster of any size worth finding) on entry pages, each
 * with one bit per dimension: the sign of its unit vector minus the mean
 * unit vector (kept in the meta page).  A search compares the query's bits
 * with every entry's (a few popcounts each, a few microseconds for
 * thousands of entries) and starts from the nearest few.
 *
 * An insert adds an entry when its row opens a neighbourhood of its own
 * (diskann_insert.c): the walk would otherwise reach it only through the
 * one edge its nearest node keeps to it.  Vacuum may free an entry's slot
 * and an insert reuse it, which leaves a valid node with a stale code,
 * merely a worse place to start (the medoid entry is always visited too).
 *
 * Entry page: PageGetContents holds fixed-size records (index TID, padding,
 * then the bits as 64-bit words); pd_lower says how many; the opaque's next
 * links the pages.  Inserts fill the first page of the chain and link a new
 * first page in front of a full one, so the chain's tail is never needed.
 */
#include "postgres.h"

#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "utils/rel.h"

#include "diskann.h"

typedef struct EntryRecord
{
	ItemPointerData tid;
	uint16		unused;
	uint64		bits[FLEXIBLE_ARRAY_MEMBER];
} EntryRecord;

int
diskann_sign_words(int dim)
{
	return (dim + 63) / 64;
}

static Size
record_size(int dim)
{
	return offsetof(EntryRecord, bits) + sizeof(uint64) * diskann_sign_words(dim);
}

static int
records_per_page(int dim)
{
	return (int) (DiskannPageCapacity / record_size(dim));
}

/* Signs of unit - centre (centre may be NULL: around the origin). */
void
diskann_sign_bits(const float4 *unit, const float4 *centre, int dim, uint64 *out)
{
	int			words = diskann_sign_words(dim);

	memset(out, 0, sizeof(uint64) * words);
	for (int i = 0; i < dim; i++)
	{
		float		x = centre ? unit[i] - centre[i] : unit[i];

		if (x > 0.0f)
			out[i / 64] |= UINT64CONST(1) << (i % 64);
	}
}

/* Same variant for signed bytes scaled alike (the build's vectors). */
void
diskann_sign_bits_int8(const int8 *q, float scale, const float4 *centre, int dim, uint64 *out)
{
	int			words = diskann_sign_words(dim);

	memset(out, 0, sizeof(uint64) * words);
	for (int i = 0; i < dim; i++)
	{
		float		x = q[i] * scale - (centre ? centre[i] : 0.0f);

		if (x > 0.0f)
			out[i / 64] |= UINT64CONST(1) << (i % 64);
	}
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define POPCNT_MULTIVERSION __attribute__((target_clones("popcnt", "default")))
#else
#define POPCNT_MULTIVERSION
#endif

POPCNT_MULTIVERSION int
diskann_hamming(const uint64 *a, const uint64 *b, int words)
{
	int			d = 0;

	for (int i = 0; i < words; i++)
		d += __builtin_popcountll(a[i] ^ b[i]);
	return d;
}

/* top-k: max-heap on distance, so the farthest kept is the first replaced */
#define DH_PREFIX topk
#define DH_ELEMENT_TYPE DiskannTopKItem
#define DH_BEFORE(ctx, a, b) ((a)->dist > (b)->dist)
#include "diskann_heap.h"

/*
 * Keeps the k smallest (distance, slot) pairs seen; ties go to the earlier
 * slot, so the choice is deterministic.
 */
void
diskann_topk_offer(DiskannTopK *t, int distance, int slot)
{
	DiskannTopKItem item = {distance, slot};

	if (t->n == t->k)
	{
		if (distance >= t->items[0].dist)
			return;
		t->items[0] = item;
		topk_sift_down(NULL, t->items, t->n, 0);
		return;
	}
	topk_push(NULL, t->items, &t->n, item);
}

/*
 * Writes count entries (index TIDs and their bits, words per entry) to new
 * pages at the end of the index; returns the first page, or
 * InvalidBlockNumber when there are none.  Each page is one full-image WAL
 * record, written before the meta page points at it.
 */
BlockNumber
diskann_write_entries(Relation index, const ItemPointerData *tids, const uint64 *bits,
					  int count, int dim)
{
	int			per_page = records_per_page(dim);
	int			words = diskann_sign_words(dim);
	Size		rsize = record_size(dim);
	int			npages = (count + per_page - 1) / per_page;
	BlockNumber first = RelationGetNumberOfBlocks(index);
	PGAlignedBlock page;

	if (count <= 0 || per_page <= 0)
		return InvalidBlockNumber;
	for (int p = 0; p < npages; p++)
	{
		int			from = p * per_page;
		int			n = Min(per_page, count - from);
		char	   *contents;
		Buffer		buf;
		GenericXLogState *state;
		Page		gpage;

		diskann_init_page(page.data, DISKANN_PAGE_ENTRY);
		contents = PageGetContents(page.data);
		for (int i = 0; i < n; i++)
		{
			EntryRecord *r = (EntryRecord *) (contents + (Size) i * rsize);

			r->tid = tids[from + i];
			r->unused = 0;
			memcpy(r->bits, bits + (Size) (from + i) * words, sizeof(uint64) * words);
		}
		((PageHeader) page.data)->pd_lower = (contents + (Size) n * rsize) - page.data;
		if (p + 1 < npages)
			DiskannPageGetOpaque(page.data)->next = first + p + 1;

		buf = diskann_new_buffer(index);
		if (BufferGetBlockNumber(buf) != first + p)
			elog(ERROR, "diskann index \"%s\" grew while its entry pages were written",
				 RelationGetRelationName(index));
		state = GenericXLogStart(index);
		gpage = GenericXLogRegisterBuffer(state, buf, GENERIC_XLOG_FULL_IMAGE);
		memcpy(gpage, page.data, BLCKSZ);
		GenericXLogFinish(state);
		UnlockReleaseBuffer(buf);
	}
	return first;
}

static int
records_on_page(Page page, Size rsize)
{
	return (int) ((((PageHeader) page)->pd_lower - (PageGetContents(page) - (char *) page)) / rsize);
}

/*
 * Adds the node at tid, with unit vector unit, to the entry points.  The
 * meta page's lock serialises inserters adding entries; the meta page and
 * the entry page change in one WAL record.
 */
void
diskann_add_entry(Relation index, ItemPointer tid, const float4 *unit)
{
	Buffer		metabuf = ReadBuffer(index, DISKANN_METAPAGE_BLKNO);
	Buffer		ebuf = InvalidBuffer;
	DiskannMetaPage m;
	int			dim;
	Size		rsize;
	uint64	   *bits;
	BlockNumber head;
	bool		fresh = false;
	GenericXLogState *state;
	Page		mpage;
	Page		epage;
	EntryRecord *r;

	LockBuffer(metabuf, BUFFER_LOCK_EXCLUSIVE);
	m = DiskannPageGetMeta(BufferGetPage(metabuf));
	dim = (int) m->dimensions;
	rsize = record_size(dim);
	if (dim == 0 || records_per_page(dim) <= 0)
	{
		UnlockReleaseBuffer(metabuf);
		return;
	}
	bits = palloc(sizeof(uint64) * diskann_sign_words(dim));
	diskann_sign_bits(unit, m->has_means ? m->means : NULL, dim, bits);
	head = m->entry_list;
	if (head != InvalidBlockNumber)
	{
		Page		page;

		ebuf = ReadBuffer(index, head);
		LockBuffer(ebuf, BUFFER_LOCK_EXCLUSIVE);
		page = BufferGetPage(ebuf);
		if (PageIsNew(page) || !(DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_ENTRY) ||
			records_on_page(page, rsize) >= records_per_page(dim))
		{
			UnlockReleaseBuffer(ebuf);
			ebuf = InvalidBuffer;
		}
	}
	if (!BufferIsValid(ebuf))
	{
		ebuf = diskann_new_buffer(index);
		fresh = true;
	}
	state = GenericXLogStart(index);
	mpage = GenericXLogRegisterBuffer(state, metabuf, 0);
	epage = GenericXLogRegisterBuffer(state, ebuf, fresh ? GENERIC_XLOG_FULL_IMAGE : 0);
	if (fresh)
	{
		diskann_init_page(epage, DISKANN_PAGE_ENTRY);
		DiskannPageGetOpaque(epage)->next = head;
		((PageHeader) epage)->pd_lower = PageGetContents(epage) - (char *) epage;
		DiskannPageGetMeta(mpage)->entry_list = BufferGetBlockNumber(ebuf);
	}
	r = (EntryRecord *) ((char *) epage + ((PageHeader) epage)->pd_lower);
	memset(r, 0, rsize);
	r->tid = *tid;
	memcpy(r->bits, bits, sizeof(uint64) * diskann_sign_words(dim));
	((PageHeader) epage)->pd_lower += rsize;
	DiskannPageGetMeta(mpage)->entry_count++;
	GenericXLogFinish(state);
	UnlockReleaseBuffer(ebuf);
	UnlockReleaseBuffer(metabuf);
	pfree(bits);
}

/*
 * Copies the entry records, in order, into out (entry_count records);
 * returns how many the pages held.
 */
static int
load_entries(Relation index, const DiskannMeta *meta, char *out)
{
	Size		rsize = record_size(meta->geo.dim);
	BlockNumber blkno = meta->entry_list;
	int			nseen = 0;
	int			pages = 0;

	/* a chain never longer than the entries written: guards a damaged link */
	while (blkno != InvalidBlockNumber && nseen < (int) meta->entry_count &&
		   pages <= (int) meta->entry_count)
	{
		Buffer		buf;
		Page		page;
		int			n;
		char	   *contents;

		if (blkno >= RelationGetNumberOfBlocks(index))
			break;
		buf = ReadBuffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		pages++;
		if (PageIsNew(page) || !(DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_ENTRY))
		{
			UnlockReleaseBuffer(buf);
			break;
		}
		contents = PageGetContents(page);
		n = records_on_page(page, rsize);
		n = Min(n, (int) meta->entry_count - nseen);
		memcpy(out + (Size) nseen * rsize, contents, (Size) n * rsize);
		nseen += n;
		blkno = DiskannPageGetOpaque(page)->next;
		UnlockReleaseBuffer(buf);
	}
	return nseen;
}

/*
 * The (at most) k entries nearest to the unit vector by their bits; returns
 * how many were written to out.  Entries change seldom (a build, an insert
 * opening a neighbourhood), so a backend keeps a copy of them
 * (diskann_cache.c).
 */
int
diskann_nearest_entries(Relation index, const DiskannMeta *meta, const float4 *unit,
						int k, ItemPointerData *out)
{
	int			dim = meta->geo.dim;
	int			words = diskann_sign_words(dim);
	Size		rsize = record_size(dim);
	uint64	   *qbits;
	DiskannTopK top;
	const DiskannCachedArray *cached;
	char	   *records;
	int			n;

	if (meta->entry_list == InvalidBlockNumber || meta->entry_count == 0 || k <= 0 || dim == 0)
		return 0;
	cached = diskann_cached_entries(index, meta, rsize, load_entries);
	if (cached)
	{
		records = cached->data;
		n = cached->count;
	}
	else
	{
		records = palloc((Size) meta->entry_count * rsize);
		n = load_entries(index, meta, records);
	}
	qbits = palloc(sizeof(uint64) * words);
	diskann_sign_bits(unit, meta->means, dim, qbits);
	top.k = k;
	top.n = 0;
	top.items = palloc(sizeof(DiskannTopKItem) * k);
	for (int i = 0; i < n; i++)
	{
		const EntryRecord *r = (const EntryRecord *) (records + (Size) i * rsize);

		diskann_topk_offer(&top, diskann_hamming(r->bits, qbits, words), i);
	}
	for (int i = 0; i < top.n; i++)
		out[i] = ((const EntryRecord *) (records + (Size) top.items[i].slot * rsize))->tid;
	if (!cached)
		pfree(records);
	pfree(qbits);
	pfree(top.items);
	return top.n;
}
