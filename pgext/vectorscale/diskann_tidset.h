/*
 * diskann_tidset.h
 *    Hash tables keyed by index TIDs (node slots), one per entry type.
 *
 * The entry type carries "uint64 key" and "char status" (simplehash's) and
 * whatever the caller keeps per slot:
 *
 *   typedef struct DeadEntry { uint64 key; char status; } DeadEntry;
 *   #define DT_PREFIX deadset
 *   #define DT_ELEMENT_TYPE DeadEntry
 *   #include "diskann_tidset.h"
 *
 * defines lib/simplehash.h's deadset_hash and deadset_create, _insert,
 * _lookup, _destroy, iterators and the rest (static inline), plus
 *
 *   DeadEntry *deadset_insert_tid(deadset_hash *tb, ItemPointer tid, bool *found)
 *   DeadEntry *deadset_lookup_tid(deadset_hash *tb, ItemPointer tid)
 *
 * A slot's key is its block number and offset, diskann_slot_key(); the
 * parameters are undefined at the end, so a file may make several tables.
 */

#ifndef DISKANN_TIDSET_KEY
#define DISKANN_TIDSET_KEY

#include "common/hashfn.h"
#include "storage/itemptr.h"

static inline uint64
diskann_slot_key(BlockNumber blkno, OffsetNumber off)
{
	return ((uint64) blkno << 16) | off;
}

static inline uint64
diskann_tid_key(ItemPointer tid)
{
	return diskann_slot_key(ItemPointerGetBlockNumberNoCheck(tid), ItemPointerGetOffsetNumberNoCheck(tid));
}

#endif							/* DISKANN_TIDSET_KEY */

#ifndef DT_PREFIX
#error "DT_PREFIX must be defined"
#endif
#ifndef DT_ELEMENT_TYPE
#error "DT_ELEMENT_TYPE must be defined"
#endif

#define SH_PREFIX DT_PREFIX
#define SH_ELEMENT_TYPE DT_ELEMENT_TYPE
#define SH_KEY_TYPE uint64
#define SH_KEY key
#define SH_HASH_KEY(tb, k) murmurhash32((uint32) ((k) ^ ((k) >> 32)))
#define SH_EQUAL(tb, a, b) ((a) == (b))
#define SH_SCOPE static inline
#define SH_DECLARE
#define SH_DEFINE
#include "lib/simplehash.h"

#define DT_MAKE_PREFIX(a) CppConcat(a,_)
#define DT_MAKE_NAME(name) DT_MAKE_NAME_(DT_MAKE_PREFIX(DT_PREFIX),name)
#define DT_MAKE_NAME_(a,b) CppConcat(a,b)

static inline DT_ELEMENT_TYPE *
DT_MAKE_NAME(insert_tid) (DT_MAKE_NAME(hash) *tb, ItemPointer tid, bool *found)
{
	return DT_MAKE_NAME(insert) (tb, diskann_tid_key(tid), found);
}

static inline DT_ELEMENT_TYPE *
DT_MAKE_NAME(lookup_tid) (DT_MAKE_NAME(hash) *tb, ItemPointer tid)
{
	return DT_MAKE_NAME(lookup) (tb, diskann_tid_key(tid));
}

#undef DT_PREFIX
#undef DT_ELEMENT_TYPE
#undef DT_MAKE_PREFIX
#undef DT_MAKE_NAME
#undef DT_MAKE_NAME_
