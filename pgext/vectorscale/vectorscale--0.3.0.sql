\echo Use "CREATE EXTENSION vectorscale" to load this file. \quit

CREATE FUNCTION diskann_handler(internal) RETURNS index_am_handler
	AS 'MODULE_PATHNAME' LANGUAGE C;

CREATE ACCESS METHOD diskann TYPE INDEX HANDLER diskann_handler;
COMMENT ON ACCESS METHOD diskann IS 'diskann index access method for vectors';

-- Strategy 1 orders by cosine distance.
CREATE OPERATOR CLASS vector_cosine_ops
	DEFAULT FOR TYPE vector USING diskann AS
	OPERATOR 1 <=> (vector, vector) FOR ORDER BY float_ops;

-- A report on an index's graph (diskann_check.c). It reads the whole index:
-- granted to superusers only, like PostgreSQL's own index checks.
CREATE FUNCTION diskann_graph_stats(index regclass, OUT live_nodes bigint,
	OUT unreferenced_nodes bigint, OUT stale_edges bigint)
	AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE ALL ON FUNCTION diskann_graph_stats(regclass) FROM PUBLIC;
