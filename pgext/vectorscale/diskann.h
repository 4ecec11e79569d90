/*
 * diskann.h
 *    Declarations of the diskann index access method.
 *
 * Layout of an index relation:
 *
 *   block 0      meta page: format version, vector width, graph parameters
 *   block 1..n   node pages: one item per heap row (heap TID, squared norm,
 *                the vector, then a neighbour list)
 *
 * Rows with a NULL vector get a node without vector: a scan without any
 * restriction has to return every row of the table, NULLs last.
 *
 * This version answers ORDER BY embedding <=> query exactly: a scan reads
 * every node and returns the heap TIDs by ascending distance.  The neighbour
 * list of each node is empty (meta->neighbor_slots == 0); the graph search
 * will fill it, with the parameters already recorded in the meta page.
 */
#ifndef DISKANN_H
#define DISKANN_H

#include "postgres.h"

#include "access/amapi.h"
#include "access/generic_xlog.h"
#include "access/itup.h"
#include "access/reloptions.h"
#include "nodes/execnodes.h"
#include "nodes/pathnodes.h"
#include "storage/bufmgr.h"
#include "storage/itemptr.h"
#include "utils/relcache.h"

#include "vector.h"

/* Strategy numbers: the ordering operators the index can answer. */
#define DISKANN_COSINE_STRATEGY	1
#define DISKANN_NSTRATEGIES		1

#define DISKANN_METAPAGE_BLKNO	0
#define DISKANN_MAGIC			0x44414E4E	/* "DANN" */
#define DISKANN_VERSION			1

/* Page kinds, kept in the special space. */
#define DISKANN_PAGE_META		0x0001
#define DISKANN_PAGE_NODE		0x0002
#define DISKANN_PAGE_ID			0xD1A5

typedef struct DiskannPageOpaqueData
{
	uint16		flags;			/* DISKANN_PAGE_* */
	uint16		page_id;		/* DISKANN_PAGE_ID, for page inspection tools */
} DiskannPageOpaqueData;

typedef DiskannPageOpaqueData *DiskannPageOpaque;

#define DiskannPageGetOpaque(page) \
	((DiskannPageOpaque) PageGetSpecialPointer(page))
#define DiskannPageIsMeta(page) \
	((DiskannPageGetOpaque(page)->flags & DISKANN_PAGE_META) != 0)

/* Storage layouts accepted by the storage_layout option. */
typedef enum DiskannStorageLayout
{
	DISKANN_LAYOUT_MEMORY_OPTIMIZED = 0,
	DISKANN_LAYOUT_PLAIN = 1
} DiskannStorageLayout;

typedef struct DiskannMetaPageData
{
	uint32		magic;
	uint32		version;
	uint32		dimensions;		/* 0 until the first vector is stored */
	uint32		num_neighbors;
	uint32		search_list_size;
	uint32		storage_layout; /* DiskannStorageLayout */
	uint32		neighbor_slots; /* neighbour entries per node, 0 in version 1 */
	BlockNumber entry_block;	/* graph entry point, invalid without a graph */
	OffsetNumber entry_offset;
} DiskannMetaPageData;

typedef DiskannMetaPageData *DiskannMetaPage;

#define DiskannPageGetMeta(page) ((DiskannMetaPage) PageGetContents(page))

/*
 * One indexed vector.  Items are MAXALIGNed on the page, so norm_sq is
 * naturally aligned.  The neighbour list (num_neighbors heap-independent
 * index TIDs) follows the vector.
 */
typedef struct DiskannNodeData
{
	ItemPointerData heaptid;
	uint8		flags;			/* DISKANN_NODE_* */
	uint8		unused;
	uint16		num_neighbors;
	uint16		dim;
	uint16		unused2;
	float8		norm_sq;		/* sum of squares of the elements */
	float4		vec[FLEXIBLE_ARRAY_MEMBER];
} DiskannNodeData;

typedef DiskannNodeData *DiskannNode;

#define DISKANN_NODE_DELETED	0x01	/* dead but kept (graph links); scans skip it */
#define DISKANN_NODE_NULL		0x02	/* a NULL vector: dim 0, sorts last */

#define DiskannNodeSize(dim, nneighbors) \
	(offsetof(DiskannNodeData, vec) + sizeof(float4) * (dim) + \
	 sizeof(ItemPointerData) * (nneighbors))

/* Free space of an empty node page, and so the largest node we can store. */
#define DiskannPageCapacity \
	(BLCKSZ - MAXALIGN(SizeOfPageHeaderData) - \
	 MAXALIGN(sizeof(DiskannPageOpaqueData)) - sizeof(ItemIdData))
#define DiskannMaxDimensions \
	((int) ((DiskannPageCapacity - MAXALIGN(offsetof(DiskannNodeData, vec))) / sizeof(float4)))

/* Reloptions, parsed by diskann_options(). */
typedef struct DiskannOptions
{
	int32		vl_len_;		/* varlena header (do not touch directly) */
	int			num_neighbors;
	int			search_list_size;
	int			storage_layout; /* DiskannStorageLayout */
} DiskannOptions;

#define DISKANN_DEFAULT_NUM_NEIGHBORS		50
#define DISKANN_DEFAULT_SEARCH_LIST_SIZE	100

/* Build sub-phases reported in pg_stat_progress_create_index. */
#define DISKANN_PHASE_LOAD		2

/* Settings (diskann.*), used by the graph search. */
extern int	diskann_query_search_list_size;
extern int	diskann_query_rescore;

/* diskann.c */
extern bytea *diskann_options(Datum reloptions, bool validate);

/* diskann_utils.c */
extern void diskann_init_page(Page page, uint16 flags);
extern void diskann_fill_metapage(Relation index, Page page);
extern void diskann_check_dimensions(Relation index, int dim);
extern Size diskann_form_node(DiskannNode node, ItemPointer heaptid, const Vector *v);
extern Size diskann_form_null_node(DiskannNode node, ItemPointer heaptid);
extern Buffer diskann_new_buffer(Relation index);
extern int	diskann_metapage_dimensions(Relation index);
extern void diskann_set_dimensions(Relation index, int dim);
extern bool diskann_validate(Oid opclassoid);

/* diskann_build.c */
extern IndexBuildResult *diskann_build(Relation heap, Relation index, IndexInfo *indexInfo);
extern void diskann_buildempty(Relation index);
extern char *diskann_buildphasename(int64 phasenum);

/* diskann_insert.c */
extern bool diskann_insert(Relation index, Datum *values, bool *isnull,
						   ItemPointer ht_ctid, Relation heapRel,
						   IndexUniqueCheck checkUnique, bool indexUnchanged,
						   IndexInfo *indexInfo);
extern void diskann_add_node(Relation index, DiskannNode node, Size size);

/* diskann_scan.c */
extern IndexScanDesc diskann_beginscan(Relation r, int nkeys, int norderbys);
extern void diskann_rescan(IndexScanDesc scan, ScanKey scankey, int nscankeys,
						   ScanKey orderbys, int norderbys);
extern bool diskann_gettuple(IndexScanDesc scan, ScanDirection dir);
extern void diskann_endscan(IndexScanDesc scan);
extern void diskann_costestimate(PlannerInfo *root, IndexPath *path,
								 double loop_count, Cost *indexStartupCost,
								 Cost *indexTotalCost, Selectivity *indexSelectivity,
								 double *indexCorrelation, double *indexPages);

/* diskann_vacuum.c */
extern IndexBulkDeleteResult *diskann_bulkdelete(IndexVacuumInfo *info,
												 IndexBulkDeleteResult *stats,
												 IndexBulkDeleteCallback callback,
												 void *callback_state);
extern IndexBulkDeleteResult *diskann_vacuumcleanup(IndexVacuumInfo *info,
													IndexBulkDeleteResult *stats);

#endif							/* DISKANN_H */
