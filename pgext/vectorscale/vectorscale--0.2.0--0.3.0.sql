\echo Use "ALTER EXTENSION vectorscale UPDATE" to load this file. \quit

-- 0.3.0 keeps one byte a dimension in a node's code where 0.2.0 kept two: this library refuses to
-- read an index of the older format, so every one is rebuilt here.
DO $$
DECLARE
	idx regclass;
BEGIN
	FOR idx IN
		SELECT c.oid::regclass
		FROM pg_class c JOIN pg_am a ON a.oid = c.relam
		WHERE a.amname = 'diskann' AND c.relkind = 'i'
	LOOP
		RAISE NOTICE 'rebuilding diskann index % in the 0.3.0 format', idx;
		EXECUTE format('REINDEX INDEX %s', idx);
	END LOOP;
END
$$;
