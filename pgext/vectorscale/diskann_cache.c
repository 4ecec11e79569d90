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
 *     and the same WAL record counts a directory change in the meta page,
 *     so a scan that can meet a node placed under the new radius reloads.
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

/* A copy of some records, valid while the meta page's stamp is unchanged. */
typedef struct CachedCopy
{
	DiskannCachedArray array;
	bool		valid;
	uint32		stamp;
} CachedCopy;

typedef struct CacheSlot
{
	bool		used;
	RelFileNode node;
	uint32		build_id;
	uint64		last_used;
	MemoryContext ctx;			/* the copies' data */
	CachedCopy	entries;		/* stamp: the meta page's entry count */
	CachedCopy	parts;			/* stamp: its directory change count */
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
				s->entries.valid = false;
				s->parts.valid = false;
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
	victim->entries.valid = false;
	victim->parts.valid = false;
	victim->last_used = ++cache_clock;
	return victim;
}

/*
 * The copy c of 'count' records of 'size' bytes, made with load() (which
 * fills the array it is given and returns how many it found) when there is
 * none or it was made under another stamp; NULL when too large to keep.
 */
static const DiskannCachedArray *
cached_copy(CacheSlot *s, CachedCopy *c, uint32 stamp, int count, Size size,
			int (*load) (Relation, const DiskannMeta *, char *), Relation index,
			const DiskannMeta *meta)
{
	if (c->valid && c->stamp != stamp)
	{
		pfree(c->array.data);
		c->valid = false;
	}
	if (!c->valid)
	{
		char	   *data;

		if ((Size) count * size > DIRECTORY_CACHE_MAX)
			return NULL;
		data = MemoryContextAllocHuge(s->ctx, Max((Size) count * size, 1));
		c->array.count = load(index, meta, data);
		c->array.data = data;
		c->array.size = size;
		c->stamp = stamp;
		c->valid = true;
	}
	return &c->array;
}

const DiskannCachedArray *
diskann_cached_entries(Relation index, const DiskannMeta *meta, Size record_size,
					   int (*load) (Relation, const DiskannMeta *, char *))
{
	CacheSlot  *s = slot_for(index, meta);

	/* inserts that add entries count them */
	return cached_copy(s, &s->entries, meta->entry_count, (int) meta->entry_count,
					   record_size, load, index, meta);
}

const DiskannCachedArray *
diskann_cached_partitions(Relation index, const DiskannMeta *meta, Size record_size,
						  int (*load) (Relation, const DiskannMeta *, char *))
{
	CacheSlot  *s = slot_for(index, meta);

	/* inserts that widen a radius count a directory change */
	return cached_copy(s, &s->parts, meta->part_version, (int) meta->part_count,
					   record_size, load, index, meta);
}
