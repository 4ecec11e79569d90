-- Distances against hand-computed values, and the btree ordering.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vector;
RESET client_min_messages;

-- expected values worked out by hand
SELECT a, b, op, got, expected, abs(got - expected) < 1e-12 AS ok
FROM (VALUES
	('[1,2]', '[2,1]', '<=>', '[1,2]'::vector <=> '[2,1]', 1 - 4.0 / 5),
	('[1,0]', '[0,1]', '<=>', '[1,0]'::vector <=> '[0,1]', 1.0),
	('[1,1]', '[-1,-1]', '<=>', '[1,1]'::vector <=> '[-1,-1]', 2.0),
	('[3,4]', '[6,8]', '<=>', '[3,4]'::vector <=> '[6,8]', 0.0),
	('[1,2,3]', '[4,5,6]', '<=>', '[1,2,3]'::vector <=> '[4,5,6]', 1 - 32 / sqrt(14.0 * 77)),
	('[1,2]', '[4,6]', '<->', '[1,2]'::vector <-> '[4,6]', 5.0),
	('[1,1,1,1]', '[0,0,0,0]', '<->', '[1,1,1,1]'::vector <-> '[0,0,0,0]', 2.0),
	('[1,2]', '[3,4]', '<#>', '[1,2]'::vector <#> '[3,4]', -11.0),
	('[-1,2]', '[3,-4]', '<#>', '[-1,2]'::vector <#> '[3,-4]', 11.0)
) AS t(a, b, op, got, expected);

-- large and tiny components are computed in double precision without overflow or underflow
SELECT '[3e38,3e38]'::vector <=> '[3e38,3e38]' AS same_direction,
	'[1e-30,0]'::vector <=> '[0,1e-30]' AS orthogonal_tiny,
	'[1e-30]'::vector <-> '[0]' AS l2_tiny;

-- a zero vector has no direction
SELECT '[0,0]'::vector <=> '[1,2]' AS zero_a, '[1,2]'::vector <=> '[0,0]' AS zero_b,
	'[0,0]'::vector <-> '[0,0]' AS l2_zero;

-- functions behind the operators, and helpers
SELECT cosine_distance('[1,2]', '[2,1]') = ('[1,2]'::vector <=> '[2,1]') AS cosine_fn,
	l2_distance('[1,2]', '[4,6]') AS l2, inner_product('[1,2]', '[3,4]') AS ip,
	vector_dims('[1,2,3]'), vector_norm('[3,4]');

-- different widths
SELECT '[1,2]'::vector <=> '[1,2,3]';
SELECT '[1,2]'::vector <-> '[1,2,3]';
SELECT '[1,2]'::vector <#> '[1,2,3]';

-- comparisons
SELECT a, b, a < b AS lt, a <= b AS le, a = b AS eq, a <> b AS ne, a >= b AS ge, a > b AS gt,
	vector_cmp(a, b) AS cmp
FROM (VALUES
	('[1,2]'::vector, '[1,3]'::vector),
	('[1,2]', '[1,2]'),
	('[2]', '[1,5]'),
	('[1,2]', '[1,2,0]'),
	('[-1]', '[0]')
) AS t(a, b);

-- ORDER BY a vector column, with and without a btree index
CREATE TABLE ordered (id int, v vector);
INSERT INTO ordered VALUES (1, '[3,1]'), (2, '[1,2,3]'), (3, '[1,2]'), (4, '[-5]'), (5, NULL), (6, '[1,2]');
SELECT id, v FROM ordered ORDER BY v, id;
CREATE INDEX ordered_v ON ordered (v);
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id FROM ordered WHERE v = '[1,2]';
SELECT id FROM ordered WHERE v = '[1,2]' ORDER BY id;
SELECT id FROM ordered WHERE v > '[1,2]' ORDER BY v;
RESET enable_seqscan;
SELECT DISTINCT v FROM ordered ORDER BY v;
DROP TABLE ordered;
