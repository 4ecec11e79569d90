/*
 * diskann_cache.c
 *    Copies of an index's entry points and partition directory, kept by a
 *    backend between scans.
 *
 * Every scan compares its query with every entry point and bounds every
 * partition: at 100,000 rows of 1024 dimensions that is some 50 entry pages
 * and 500 directory pages, more buffer visits than a short walk makes.  A
 * backend keeps them for the few indexes it scanned last, in memory of its
 * own, and checks them against the meta page every scan reads anyway:
 *
 *   - the relation's file and the build's random stamp name the index as
 *     built (REINDEX, TRUNCATE and a new build change one or the other);
 *   - entry points are written by a build, and added by inserts, which
 *     count them in the meta page;
 *   - a partition's radius widens when an insert puts a node on its pages,
 *     and the insert then counts a directory change in the meta page before
 *     it returns, so a scan whose snapshot can see the row reloads.
 *
 * A directory larger than DIRECTORY_CACHE_MAX is not kept: the scan reads
 * the pages as before.
 */
#include "postgres.h"

#include "utils/memutils.h"
#include "utils/rel.h"

#include "diskann.h"

#define CACHE_SLOTS 4
#define DIRECTORY_CACHE_MAX ((Size) 16 * 1024 * 1024)

typedef struct CacheSlot
{
	bool		used;
	RelFileNode node;
	uint32		build_id;
	uint64		last_used;
	MemoryContext ctx;			/* everything below */
	DiskannCachedArray entries;
	bool		has_entries;
	uint32		entry_count;	/* the meta page's count when copied */
	DiskannCachedArray parts;
	bool		has_parts;
	uint32		part_version;	/* of the directory copied */
} CacheSlot;

static CacheSlot slots[CACHE_SLOTS];
static uint64 cache_clock;

/* The slot of this index as built, emptied when it was of an older build. */
static CacheSlot *
slot_for(Relation index, const DiskannMeta *meta)
{
	CacheSlot  *victim = NULL;

	for (int i = 0; i < CACHE_SLOTS; i++)
	{
		CacheSlot  *s = &slots[i];

		if (s->used && RelFileNodeEquals(s->node, index->rd_node))
		{
			if (s->build_id != meta->build_id)
			{
				MemoryContextReset(s->ctx);
				s->has_entries = false;
				s->has_parts = false;
				s->build_id = meta->build_id;
			}
			s->last_used = ++cache_clock;
			return s;
		}
		if (victim == NULL || !s->used || (victim->used && s->last_used < victim->last_used))
			victim = s;
	}
	if (victim->ctx == NULL)
		victim->ctx = AllocSetContextCreate(TopMemoryContext, "diskann cache",
											ALLOCSET_DEFAULT_SIZES);
	else
		MemoryContextReset(victim->ctx);
	victim->used = true;
	victim->node = index->rd_node;
	victim->build_id = meta->build_id;
	victim->has_entries = false;
	victim->has_parts = false;
	victim->last_used = ++cache_clock;
	return victim;
}

/*
 * Copies 'count' records of 'size' bytes with load(), which fills the array
 * it is given and returns how many it found, into the slot.
 */
static bool
fill(CacheSlot *s, DiskannCachedArray *a, int count, Size size,
	 int (*load) (Relation, const DiskannMeta *, char *), Relation index,
	 const DiskannMeta *meta)
{
	char	   *data;
	int			n;

	if ((Size) count * size > DIRECTORY_CACHE_MAX)
		return false;
	data = MemoryContextAllocHuge(s->ctx, Max((Size) count * size, 1));
	n = load(index, meta, data);
	a->data = data;
	a->count = n;
	a->size = size;
	return true;
}

const DiskannCachedArray *
diskann_cached_entries(Relation index, const DiskannMeta *meta, Size record_size,
					   int (*load) (Relation, const DiskannMeta *, char *))
{
	CacheSlot  *s = slot_for(index, meta);

	if (s->has_entries && s->entry_count != meta->entry_count)
	{
		/* inserts added entries */
		pfree(s->entries.data);
		s->has_entries = false;
	}
	if (!s->has_entries)
	{
		s->has_entries = fill(s, &s->entries, (int) meta->entry_count, record_size, load,
							  index, meta);
		s->entry_count = meta->entry_count;
	}
	return s->has_entries ? &s->entries : NULL;
}

const DiskannCachedArray *
diskann_cached_partitions(Relation index, const DiskannMeta *meta, Size record_size,
						  int (*load) (Relation, const DiskannMeta *, char *))
{
	CacheSlot  *s = slot_for(index, meta);

	if (s->has_parts && s->part_version != meta->part_version)
	{
		/* radii widened: the entries stay, the directory is read again */
		pfree(s->parts.data);
		s->has_parts = false;
	}
	if (!s->has_parts)
	{
		s->has_parts = fill(s, &s->parts, (int) meta->part_count, record_size, load,
							index, meta);
		s->part_version = meta->part_version;
	}
	return s->has_parts ? &s->parts : NULL;
}
