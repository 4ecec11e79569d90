\echo Use "ALTER EXTENSION vectorscale UPDATE" to load this file. \quit

-- A report on an index's graph (diskann_check.c), superusers only.
CREATE FUNCTION diskann_graph_stats(index regclass, OUT live_nodes bigint,
	OUT unreferenced_nodes bigint, OUT stale_edges bigint)
	AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE ALL ON FUNCTION diskann_graph_stats(regclass) FROM PUBLIC;

-- 0.2.0 keeps a diskann index as a graph with compact codes, in pages that 0.1.0's indexes do not
-- have: this library refuses to read an index of the older format, so every one is rebuilt here.
DO $$
DECLARE
	idx regclass;
BEGIN
	FOR idx IN
		SELECT c.oid::regclass
		FROM pg_class c JOIN pg_am a ON a.oid = c.relam
		WHERE a.amname = 'diskann' AND c.relkind = 'i'
	LOOP
		RAISE NOTICE 'rebuilding diskann index % in the 0.2.0 format', idx;
		EXECUTE format('REINDEX INDEX %s', idx);
	END LOOP;
END
$$;
