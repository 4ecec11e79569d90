\echo Use "CREATE EXTENSION vectorscale" to load this file. \quit

CREATE FUNCTION diskann_handler(internal) RETURNS index_am_handler
	AS 'MODULE_PATHNAME' LANGUAGE C;

CREATE ACCESS METHOD diskann TYPE INDEX HANDLER diskann_handler;
COMMENT ON ACCESS METHOD diskann IS 'diskann index access method for vectors';

-- Strategy 1 orders by cosine distance.
CREATE OPERATOR CLASS vector_cosine_ops
	DEFAULT FOR TYPE vector USING diskann AS
	OPERATOR 1 <=> (vector, vector) FOR ORDER BY float_ops;
