/*
 * diskann_buffers.c
 *    Pinning an index page through the buffer that last held it.
 *
 * A deep scan reads thousands of node and vector pages, and its query's
 * neighbours read many of the same ones.  ReadBuffer finds a page through
 * the shared buffer mapping table, a hash table of every buffer whose probes
 * miss the CPU cache: about a tenth of a deep scan's time went to those
 * lookups.  A backend remembers which buffer held each block of the index it
 * read last (a few indexes, one Buffer per block), and ReadRecentBuffer pins
 * that buffer when its tag still names the block, without the lookup; when
 * the block was evicted or the buffer reused, the read goes the usual way.
 * A stale entry costs a failed check, never a wrong page.
 *
 * The same table lets a scan ask the CPU for a page it will read soon (the
 * next candidate's vector, the neighbours a walk is about to score) while it
 * works on the current one: a hint into shared memory that needs no pin, so
 * a buffer since reused costs only the hint.  The table page of the row the
 * executor fetches next is asked for the same way, its buffer found with
 * PrefetchBuffer.
 *
 * Only for an index that fits in half the buffer pool: ReadRecentBuffer
 * pins without raising the buffer's usage count, by which the clock sweep
 * keeps hot pages when the pool is short, and with an index larger than
 * the pool (a million rows in the default 128 MB) the hot pages then left
 * the pool sooner and short filtered scans got slower.  Such an index is
 * read with ReadBuffer as before.
 */
#include "postgres.h"

#include "pgstat.h"
#include "storage/buf_internals.h"
#include "storage/bufmgr.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"

#define RECENT_INDEXES 4
#define CPU_CACHE_LINE 64

typedef struct RecentBuffers
{
	RelFileNode rnode;
	bool		fits;			/* at most half the buffer pool when looked */
	BlockNumber nblocks;		/* length of buffers */
	Buffer	   *buffers;		/* block -> buffer that held it, or
								 * InvalidBuffer */
} RecentBuffers;

static RecentBuffers recent[RECENT_INDEXES];
static int	recent_used = 0;
static int	recent_next = 0;	/* slot to reuse next, round robin */

static bool
fits_in_pool(Relation index)
{
	return RelationGetNumberOfBlocks(index) <= (BlockNumber) (NBuffers / 2);
}

static RecentBuffers *
recent_buffers(Relation index)
{
	RecentBuffers *r;

	for (int i = 0; i < recent_used; i++)
		if (RelFileNodeEquals(recent[i].rnode, index->rd_node))
			return &recent[i];
	if (recent_used < RECENT_INDEXES)
		r = &recent[recent_used++];
	else
	{
		r = &recent[recent_next];
		recent_next = (recent_next + 1) % RECENT_INDEXES;
		if (r->buffers)
			pfree(r->buffers);
	}
	r->rnode = index->rd_node;
	r->fits = fits_in_pool(index);
	r->nblocks = 0;
	r->buffers = NULL;
	return r;
}

/*
 * Remembers that buf holds blkno, growing the table to cover it; an index
 * grown past half the pool is then read as any other.
 */
static void
remember(Relation index, RecentBuffers *r, BlockNumber blkno, Buffer buf)
{
	if (blkno >= r->nblocks)
	{
		BlockNumber n = Max(Max(blkno + 1, r->nblocks * 2), 1024);

		if (r->nblocks > 0 && !(r->fits = fits_in_pool(index)))
			return;
		if (r->buffers == NULL)
			r->buffers = MemoryContextAllocExtended(TopMemoryContext, sizeof(Buffer) * n,
													MCXT_ALLOC_HUGE | MCXT_ALLOC_ZERO);
		else
		{
			r->buffers = repalloc_huge(r->buffers, sizeof(Buffer) * n);
			memset(r->buffers + r->nblocks, 0, sizeof(Buffer) * (n - r->nblocks));
		}
		r->nblocks = n;
	}
	r->buffers[blkno] = buf;
}

/*
 * The table of the buffers that held index's blocks, or NULL when its pages
 * are read the usual way: a temporary index (local buffers, no shared
 * lookup to save) or one larger than half the pool.
 */
static RecentBuffers *
usable_table(Relation index)
{
	RecentBuffers *r;

	if (RelationUsesLocalBuffers(index))
		return NULL;
	r = recent_buffers(index);
	return r->fits ? r : NULL;
}

/* The buffer that held blkno when this backend last read it, if known. */
static inline Buffer
known_buffer(const RecentBuffers *r, BlockNumber blkno)
{
	return blkno < r->nblocks ? r->buffers[blkno] : InvalidBuffer;
}

/*
 * ReadBuffer(index, blkno) for a page of an existing block, through the
 * buffer that held it when this backend last read it.
 */
Buffer
diskann_read_buffer(Relation index, BlockNumber blkno)
{
	RecentBuffers *r = usable_table(index);
	Buffer		buf;

	if (r == NULL)
		return ReadBuffer(index, blkno);
	buf = known_buffer(r, blkno);
	if (BufferIsValid(buf) && ReadRecentBuffer(index->rd_node, MAIN_FORKNUM, blkno, buf))
	{
		/* what ReadBuffer counts for the statistics views on a hit */
		pgstat_count_buffer_read(index);
		pgstat_count_buffer_hit(index);
		return buf;
	}
	buf = ReadBuffer(index, blkno);
	remember(index, r, blkno, buf);
	return buf;
}

/*
 * Asks the CPU to bring into its cache what reading bytes [offset, offset +
 * len) of block blkno touches: the buffer's header (pin and lock), the page
 * header, the special space and those bytes.  Does nothing unless this
 * backend knows which buffer held the block.
 */
void
diskann_prefetch(Relation index, BlockNumber blkno, Size offset, Size len)
{
	RecentBuffers *r = usable_table(index);
	Buffer		buf;
	const char *page;
	Size		end = Min(offset + len, BLCKSZ);

	if (r == NULL || !BufferIsValid(buf = known_buffer(r, blkno)))
		return;
	page = (const char *) BufferGetBlock(buf);
	__builtin_prefetch(GetBufferDescriptor(buf - 1));
	__builtin_prefetch(page);
	__builtin_prefetch(page + BLCKSZ - sizeof(DiskannPageOpaqueData));
	for (Size at = TYPEALIGN_DOWN(CPU_CACHE_LINE, offset); at < end; at += CPU_CACHE_LINE)
		__builtin_prefetch(page + at);
}

/*
 * Asks for the table page holding tid, which the executor fetches next: its
 * buffer is looked up (or, outside the pool, the kernel is told it will be
 * read) and the CPU fetches the buffer header, page header and tid's line
 * pointer while the executor works on the row before it.
 */
void
diskann_prefetch_heap(Relation heap, ItemPointer tid)
{
	PrefetchBufferResult found;
	const char *page;

	found = PrefetchBuffer(heap, MAIN_FORKNUM, ItemPointerGetBlockNumber(tid));
	if (!BufferIsValid(found.recent_buffer) || BufferIsLocal(found.recent_buffer))
		return;
	page = (const char *) BufferGetBlock(found.recent_buffer);
	__builtin_prefetch(GetBufferDescriptor(found.recent_buffer - 1));
	__builtin_prefetch(page);
	__builtin_prefetch(page + SizeOfPageHeaderData +
					   sizeof(ItemIdData) * (ItemPointerGetOffsetNumber(tid) - 1));
}
