/*
 * diskann_vectors.c
 *    The rows' exact vectors, kept beside the byte codes (memory_optimized).
 *
 * The scan steers its walk with codes, but the rows it returns need exact
 * distances: reading them from the index's own pages costs a buffer visit,
 * where the executor's recheck would read each row's out-of-line vector from
 * the table's TOAST relation (an index probe and several chunks).  Even a
 * vector stored in the heap row costs the recheck more than a read here:
 * the executor copies every candidate's tuple into its reorder queue.
 *
 * Vectors are appended to one byte stream over vector pages: the data area
 * of a page is filled completely and a vector that does not fit continues
 * at the start of the next vector page, which the page's special space
 * names (vector pages are interleaved with node pages as the index grows).
 * The meta page records the page appended to last and how full it is; an
 * append holds the meta page's lock, so appends are serialised, and it is
 * one WAL record of at most four pages (meta, the last page, up to two new
 * ones).  A node points at its vector only once the vector is written, so a
 * reader never sees a vector being written.  A vector whose node vacuum
 * frees stays in the stream unused until the index is rebuilt.
 */
#include "postgres.h"

#include "access/generic_xlog.h"
#include "storage/bufmgr.h"
#include "utils/rel.h"

#include "diskann.h"

/* the data area starts where PageGetContents puts it */
#define VECTOR_DATA_OFFSET	MAXALIGN(SizeOfPageHeaderData)
#define VECTOR_DATA(page)	((char *) (page) + VECTOR_DATA_OFFSET)

/*
 * Appends x (dim floats) to the vector stream and records where it starts
 * in head.
 */
void
diskann_store_vector(Relation index, const float4 *x, int dim, DiskannCodeHead *head)
{
	Size		len = sizeof(float4) * dim;
	Size		cap = DiskannVectorPageCapacity;
	Buffer		metabuf;
	Buffer		bufs[3];
	int			nbufs = 0;
	GenericXLogState *state;
	DiskannMetaPage meta;
	Page		pages[3];
	BlockNumber tail;
	Size		used;
	Size		done = 0;
	Size		room = 0;
	bool		tail_reused = false;

	if (len > 2 * cap)
		elog(ERROR, "vector of %d dimensions too wide for diskann vector pages", dim);

	metabuf = ReadBuffer(index, DISKANN_METAPAGE_BLKNO);
	LockBuffer(metabuf, BUFFER_LOCK_EXCLUSIVE);
	meta = DiskannPageGetMeta(BufferGetPage(metabuf));
	tail = meta->vec_tail;
	used = meta->vec_tail_used;

	/* the pages this vector will touch, locked in stream order */
	if (tail != InvalidBlockNumber && used < cap)
	{
		bufs[nbufs] = ReadBuffer(index, tail);
		LockBuffer(bufs[nbufs], BUFFER_LOCK_EXCLUSIVE);
		nbufs++;
		room = cap - used;
		tail_reused = true;
	}
	else
		used = 0;				/* a vector never continues a full page: no link needed */
	while (room < len)
	{
		bufs[nbufs++] = diskann_new_buffer(index);
		room += cap;
	}

	state = GenericXLogStart(index);
	meta = DiskannPageGetMeta(GenericXLogRegisterBuffer(state, metabuf, 0));
	for (int i = 0; i < nbufs; i++)
	{
		bool		fresh = !(i == 0 && tail_reused);

		pages[i] = GenericXLogRegisterBuffer(state, bufs[i], fresh ? GENERIC_XLOG_FULL_IMAGE : 0);
		if (fresh)
		{
			diskann_init_page(pages[i], DISKANN_PAGE_VECTOR);
			DiskannPageGetOpaque(pages[i])->next = InvalidBlockNumber;
		}
	}

	for (int i = 0; i < nbufs; i++)
	{
		Size		start = (i == 0 && tail_reused) ? used : 0;
		Size		n = Min(cap - start, len - done);

		if (i == 0)
		{
			head->vec_block = BufferGetBlockNumber(bufs[i]);
			head->vec_offset = (uint32) start;
		}
		memcpy(VECTOR_DATA(pages[i]) + start, (const char *) x + done, n);
		((PageHeader) pages[i])->pd_lower = VECTOR_DATA_OFFSET + start + n;
		done += n;
		if (i + 1 < nbufs)
			DiskannPageGetOpaque(pages[i])->next = BufferGetBlockNumber(bufs[i + 1]);
		meta->vec_tail = BufferGetBlockNumber(bufs[i]);
		meta->vec_tail_used = (uint32) (start + n);
	}
	GenericXLogFinish(state);
	for (int i = 0; i < nbufs; i++)
		UnlockReleaseBuffer(bufs[i]);
	UnlockReleaseBuffer(metabuf);
}

/*
 * Overwrites the vector head points at (a freed node's, same width) with x,
 * as part of the caller's WAL record, which has room for the pages this
 * adds (at most three).  Returns false when head points at no vector.
 */
bool
diskann_rewrite_vector(Relation index, GenericXLogState *state, const DiskannCodeHead *head,
					   const float4 *x, int dim, Buffer *bufs, int *nbufs)
{
	Size		len = sizeof(float4) * dim;
	Size		cap = DiskannVectorPageCapacity;
	BlockNumber blkno = head->vec_block;
	Size		start = head->vec_offset;
	Size		done = 0;

	*nbufs = 0;
	if (blkno == 0 || blkno == InvalidBlockNumber || start >= cap || len > 2 * cap)
		return false;
	while (done < len)
	{
		Buffer		buf;
		Page		page;
		Size		n = Min(cap - start, len - done);

		if (blkno == InvalidBlockNumber)
			elog(ERROR, "diskann index \"%s\" has a broken vector chain",
				 RelationGetRelationName(index));
		buf = ReadBuffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_EXCLUSIVE);
		bufs[(*nbufs)++] = buf;
		if (PageIsNew(BufferGetPage(buf)) ||
			!(DiskannPageGetOpaque(BufferGetPage(buf))->flags & DISKANN_PAGE_VECTOR))
			elog(ERROR, "diskann index \"%s\" has no vector page at block %u",
				 RelationGetRelationName(index), blkno);
		page = GenericXLogRegisterBuffer(state, buf, 0);
		memcpy(VECTOR_DATA(page) + start, (const char *) x + done, n);
		blkno = DiskannPageGetOpaque(page)->next;
		done += n;
		start = 0;
	}
	return true;
}

/* Copies the vector head points at into out (dim floats). */
void
diskann_fetch_vector(Relation index, const DiskannCodeHead *head, int dim, float4 *out)
{
	Size		len = sizeof(float4) * dim;
	Size		cap = DiskannVectorPageCapacity;
	BlockNumber blkno = head->vec_block;
	Size		start = head->vec_offset;
	Size		done = 0;

	while (done < len)
	{
		Buffer		buf;
		Page		page;
		Size		n = Min(cap - start, len - done);

		if (blkno == InvalidBlockNumber || start >= cap)
			elog(ERROR, "diskann index \"%s\" has a broken vector chain",
				 RelationGetRelationName(index));
		buf = diskann_read_buffer(index, blkno);
		LockBuffer(buf, BUFFER_LOCK_SHARE);
		page = BufferGetPage(buf);
		if (PageIsNew(page) || !(DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_VECTOR))
			elog(ERROR, "diskann index \"%s\" has no vector page at block %u",
				 RelationGetRelationName(index), blkno);
		memcpy((char *) out + done, VECTOR_DATA(page) + start, n);
		blkno = DiskannPageGetOpaque(page)->next;
		UnlockReleaseBuffer(buf);
		done += n;
		start = 0;
	}
}

/*
 * Asks the CPU for the part of the vector at (vec_block, vec_offset) on its
 * first page (diskann_prefetch).
 */
void
diskann_prefetch_vector(Relation index, BlockNumber vec_block, uint32 vec_offset, int dim)
{
	if (vec_block != InvalidBlockNumber)
		diskann_prefetch(index, vec_block, VECTOR_DATA_OFFSET + vec_offset, sizeof(float4) * dim);
}

/*
 * The `<=>` distance between the vector head points at and q, computed as
 * the operator computes it (column first).  A vector on one page is read in
 * place; one that continues on the next page is copied into buf first.
 */
double
diskann_vector_cosine(Relation index, const DiskannCodeHead *head, const float4 *q, int dim,
					  float4 *buf)
{
	Size		len = sizeof(float4) * dim;
	double		dot;
	double		norm_sq;
	double		q_sq;

	if (head->vec_offset + len <= DiskannVectorPageCapacity &&
		head->vec_block != InvalidBlockNumber)
	{
		Buffer		b = diskann_read_buffer(index, head->vec_block);
		Page		page;

		LockBuffer(b, BUFFER_LOCK_SHARE);
		page = BufferGetPage(b);
		if (PageIsNew(page) || !(DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_VECTOR))
			elog(ERROR, "diskann index \"%s\" has no vector page at block %u",
				 RelationGetRelationName(index), head->vec_block);
		vector_cosine_parts((const float4 *) (VECTOR_DATA(page) + head->vec_offset), q, dim,
							&dot, &norm_sq, &q_sq);
		UnlockReleaseBuffer(b);
	}
	else
	{
		diskann_fetch_vector(index, head, dim, buf);
		vector_cosine_parts(buf, q, dim, &dot, &norm_sq, &q_sq);
	}
	return vector_cosine_from_parts(dot, norm_sq, q_sq);
}
