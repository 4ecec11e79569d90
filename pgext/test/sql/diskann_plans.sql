-- Plans of the service's query, WHERE uid = ? ORDER BY distance LIMIT n, on
-- a table with ANALYZE'd statistics: the graph index for a user owning a
-- fifth of the rows, also for LIMIT 100 over these 10,000 rows (about 500
-- rows through the filter, 5 % of the table: what LIMIT 1000 is over
-- 100,000), read from the partitions nearest the query; the uid index and a
-- sort for a user owning a hundredth, whose rows the index would have to
-- read nearly all of its nodes to fill the LIMIT with.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vectorscale CASCADE;
RESET client_min_messages;

-- 10,000 rows of 16 dimensions; uid 99 owns every 100th row (1 %), uids 0..4
-- share the rest (about 20 % each) independently of the vectors
SELECT setseed(0.53);
CREATE TABLE p (id int PRIMARY KEY, uid int, e vector(16));
INSERT INTO p
SELECT i, CASE WHEN i % 100 = 0 THEN 99 ELSE (i * 7919 / 3) % 5 END,
	(SELECT array_agg(random()::real * 2 - 1) FROM generate_series(1, 16) WHERE i > 0)::vector
FROM generate_series(1, 10000) i;
CREATE INDEX p_uid ON p (uid);
CREATE INDEX p_idx ON p USING diskann (e vector_cosine_ops) WITH (num_neighbors = 16, search_list_size = 40);
ANALYZE p;
SELECT uid, count(*) FROM p WHERE uid IN (1, 99) GROUP BY uid ORDER BY uid;

-- a list this size makes 10,000 rows a graph search, not a whole read
SET diskann.query_search_list_size = 40;
EXPLAIN (COSTS OFF) SELECT id FROM p WHERE uid = 1 ORDER BY e <=> '[1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0]' LIMIT 10;
EXPLAIN (COSTS OFF) SELECT id FROM p WHERE uid = 99 ORDER BY e <=> '[1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0]' LIMIT 10;
EXPLAIN (COSTS OFF) SELECT id FROM p WHERE uid = 1 ORDER BY e <=> '[1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0]' LIMIT 100;
-- without a filter
EXPLAIN (COSTS OFF) SELECT id FROM p ORDER BY e <=> '[1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0]' LIMIT 60;
RESET diskann.query_search_list_size;
DROP TABLE p;
