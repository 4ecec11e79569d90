-- Malformed or unrepresentable vector literals are rejected with clear errors.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vector;
RESET client_min_messages;

CREATE FUNCTION try_vector(lit text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
	RETURN lit::vector::text;
EXCEPTION WHEN others THEN
	RETURN 'ERROR: ' || SQLERRM;
END;
$$;

SELECT lit, try_vector(lit) AS result
FROM (VALUES
	('NaN'), ('Infinity'), ('[NaN]'), ('[1,nan]'), ('[Infinity]'), ('[-inf,1]'),
	('[]'), ('[ ]'), (''), ('['), ('[1,2'), ('1,2]'), ('[1,,2]'), ('[,1]'), ('[1,]'),
	('abc'), ('[a]'), ('[1 2]'), ('[1,2]x'), ('[1e50]'), ('[-1e39]'), ('[1e-50]'),
	('[[1]]'), ('[1;2]')
) AS t(lit);

-- the full error of one case, with its detail
SELECT '[1,,2]'::vector;
SELECT '[1,2'::vector;

-- 16000 dimensions is the limit
SELECT vector_dims(array_fill(1::real, ARRAY[16000])::vector);
SELECT array_fill(1::real, ARRAY[16001])::vector;
SELECT vector_dims(('[' || repeat('1,', 15999) || '1]')::vector);
SELECT ('[' || repeat('1,', 16000) || '1]')::vector;

DROP FUNCTION try_vector(text);
