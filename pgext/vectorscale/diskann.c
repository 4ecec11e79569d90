/*
 * diskann.c
 *    Access method handler, reloptions and settings of the diskann index.
 */
#include "postgres.h"

#include "access/amapi.h"
#include "access/reloptions.h"
#include "commands/vacuum.h"
#include "fmgr.h"
#include "utils/guc.h"

#include "diskann.h"

PG_MODULE_MAGIC;

/* This variable backs diskann.query_search_list_size, which _PG_init registers with a range of 1
   to 10000. */
int			diskann_query_search_list_size = DISKANN_DEFAULT_SEARCH_LIST_SIZE;
/* This variable backs diskann.query_rescore, registered with default 50 and range 0 to 10000. */
int			diskann_query_rescore = 50;

static relopt_kind diskann_relopt_kind;

/* Maps option names to DiskannStorageLayout values. add_enum_reloption expects the list to end
   with the NULL entry. */
static relopt_enum_elt_def storage_layout_values[] = {
	{"memory_optimized", DISKANN_LAYOUT_MEMORY_OPTIMIZED},
	{"plain", DISKANN_LAYOUT_PLAIN},
	{NULL}
};

void		_PG_init(void);

void
_PG_init(void)
{
	/* The kind must exist before any option is added to it and before diskann_options parses with
	   it. */
	diskann_relopt_kind = add_reloption_kind();
	/* The upper bound 1000 matches DISKANN_MAX_SLOTS, which is DiskannSlots(1000) = 1000 + 333 =
	   1333 neighbour slots. Changing the option takes AccessExclusiveLock. */
	add_int_reloption(diskann_relopt_kind, "num_neighbors",
					  "Maximum number of neighbours of a node in the graph",
					  DISKANN_DEFAULT_NUM_NEIGHBORS, 2, 1000, AccessExclusiveLock);
	add_int_reloption(diskann_relopt_kind, "search_list_size",
					  "Size of the candidate list while building the graph",
					  DISKANN_DEFAULT_SEARCH_LIST_SIZE, 10, 1000, AccessExclusiveLock);
	add_enum_reloption(diskann_relopt_kind, "storage_layout",
					   "How vectors are stored in the index",
					   storage_layout_values, DISKANN_LAYOUT_MEMORY_OPTIMIZED,
					   "Valid values are \"memory_optimized\" and \"plain\".",
					   AccessExclusiveLock);

	DefineCustomIntVariable("diskann.query_search_list_size",
							"Size of the candidate list of a graph search.",
							NULL, &diskann_query_search_list_size,
							DISKANN_DEFAULT_SEARCH_LIST_SIZE, 1, 10000,
							PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("diskann.query_rescore",
							"Accepted for existing configurations; scans keep their order exact without it.",
							NULL, &diskann_query_rescore,
							50, 0, 10000,
							PGC_USERSET, 0, NULL, NULL, NULL);
	/* After this, unknown diskann.* names are rejected instead of being kept as placeholder
	   settings. */
	MarkGUCPrefixReserved("diskann");
}

bytea *
diskann_options(Datum reloptions, bool validate)
{
	/* Each entry maps an option to its field in DiskannOptions. Options the user did not set take
	   the defaults registered in _PG_init. */
	static const relopt_parse_elt tab[] = {
		{"num_neighbors", RELOPT_TYPE_INT, offsetof(DiskannOptions, num_neighbors)},
		{"search_list_size", RELOPT_TYPE_INT, offsetof(DiskannOptions, search_list_size)},
		{"storage_layout", RELOPT_TYPE_ENUM, offsetof(DiskannOptions, storage_layout)},
	};

	return (bytea *) build_reloptions(reloptions, validate, diskann_relopt_kind,
									  sizeof(DiskannOptions), tab, lengthof(tab));
}

PG_FUNCTION_INFO_V1(diskann_handler);
Datum
diskann_handler(PG_FUNCTION_ARGS)
{
	IndexAmRoutine *am = makeNode(IndexAmRoutine);

	/* Cosine distance is the only ordering operator the index answers. */
	am->amstrategies = DISKANN_NSTRATEGIES;
	am->amsupport = 0;
	am->amoptsprocnum = 0;
	am->amcanorder = false;
	/* Rows come back ordered by an operator's distance, never by the indexed value itself. */
	am->amcanorderbyop = true;
	am->amcanbackward = false;
	am->amcanunique = false;
	am->amcanmulticol = false;
	/* A scan may have no WHERE keys at all, which a pure ORDER BY distance query needs. */
	am->amoptionalkey = true;
	am->amsearcharray = false;
	am->amsearchnulls = false;
	am->amstorage = false;
	am->amclusterable = false;
	am->ampredlocks = false;
	am->amcanparallel = false;
	am->amcaninclude = false;
	am->amusemaintenanceworkmem = false;
	am->amparallelvacuumoptions = VACUUM_OPTION_PARALLEL_BULKDEL;
	/* InvalidOid means the index stores the column's own type. */
	am->amkeytype = InvalidOid;

	am->ambuild = diskann_build;
	am->ambuildempty = diskann_buildempty;
	am->aminsert = diskann_insert;
	am->ambulkdelete = diskann_bulkdelete;
	am->amvacuumcleanup = diskann_vacuumcleanup;
	am->amcanreturn = NULL;
	am->amcostestimate = diskann_costestimate;
	am->amoptions = diskann_options;
	am->amproperty = NULL;
	am->ambuildphasename = diskann_buildphasename;
	am->amvalidate = diskann_validate;
	am->amadjustmembers = NULL;
	am->ambeginscan = diskann_beginscan;
	am->amrescan = diskann_rescan;
	/* Results come one at a time; amgetbitmap is NULL, so bitmap scans are not offered. */
	am->amgettuple = diskann_gettuple;
	am->amgetbitmap = NULL;
	am->amendscan = diskann_endscan;
	am->ammarkpos = NULL;
	am->amrestrpos = NULL;
	am->amestimateparallelscan = NULL;
	am->aminitparallelscan = NULL;
	am->amparallelrescan = NULL;

	PG_RETURN_POINTER(am);
}
