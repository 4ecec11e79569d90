-- Options, settings and unusual tables for the diskann index.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vectorscale CASCADE;
RESET client_min_messages;

CREATE TABLE t (id int, embedding vector(3));

-- option validation
CREATE INDEX ON t USING diskann (embedding) WITH (num_neighbors = 0);
CREATE INDEX ON t USING diskann (embedding) WITH (num_neighbors = 1001);
CREATE INDEX ON t USING diskann (embedding) WITH (search_list_size = 5);
CREATE INDEX ON t USING diskann (embedding) WITH (search_list_size = many);
CREATE INDEX ON t USING diskann (embedding) WITH (storage_layout = compressed);
CREATE INDEX ON t USING diskann (embedding) WITH (neighbours = 10);
CREATE INDEX t_idx ON t USING diskann (embedding) WITH (num_neighbors = 10, search_list_size = 20, storage_layout = 'plain');
SELECT reloptions FROM pg_class WHERE relname = 't_idx';
ALTER INDEX t_idx SET (storage_layout = bogus);
-- only the ordering operator of the class can use the index
CREATE INDEX ON t USING diskann (embedding vector_ops);
CREATE INDEX ON t USING diskann (id);

-- an empty table and one of NULLs and zero vectors
SET enable_seqscan = off;
SELECT id FROM t ORDER BY embedding <=> '[1,2,3]' LIMIT 5;
INSERT INTO t VALUES (1, NULL), (2, '[0,0,0]'), (3, '[1,2,3]'), (4, '[-1,-2,-3]'), (5, '[0,0,1]');
SELECT id, embedding <=> '[1,2,3]' AS d FROM t ORDER BY embedding <=> '[1,2,3]';
SELECT id FROM t ORDER BY embedding <=> '[0,0,0]';
-- a query of another width
SELECT id FROM t ORDER BY embedding <=> '[1,2]' LIMIT 1;
INSERT INTO t VALUES (6, '[1,2]');

-- a column without declared width: the first vector fixes it
CREATE TABLE free (id int, embedding vector);
CREATE INDEX free_idx ON free USING diskann (embedding vector_cosine_ops);
INSERT INTO free VALUES (1, '[1,0]'), (2, '[0,1]');
INSERT INTO free VALUES (3, '[1,0,0]');
SELECT id FROM free ORDER BY embedding <=> '[1,0.1]';
-- NULL rows stored before the first vector fixed the width take smaller
-- slots, more to a page than nodes with vectors: a walked scan (list 1)
-- still meets every row on those pages, NULL rows last
CREATE TABLE nullfirst (id int, embedding vector);
CREATE INDEX nullfirst_idx ON nullfirst USING diskann (embedding) WITH (num_neighbors = 4, search_list_size = 10);
INSERT INTO nullfirst SELECT i, NULL FROM generate_series(1, 150) i;
INSERT INTO nullfirst
SELECT i, (SELECT array_agg(sin(i * k + i % 7)::real) FROM generate_series(1, 64) k)::vector
FROM generate_series(151, 600) i;
SET enable_seqscan = off;
SET diskann.query_search_list_size = 1;
SELECT count(*) AS rows, count(*) FILTER (WHERE d IS NULL) AS null_rows,
	bool_and(d >= prev) AS ascending, bool_and(prev IS NOT NULL OR d IS NULL) AS nulls_last
FROM (SELECT d, lag(d, 1, '-Infinity') OVER () AS prev
	  FROM (SELECT embedding <=> (SELECT embedding FROM nullfirst WHERE id = 321) AS d FROM nullfirst
			ORDER BY embedding <=> (SELECT embedding FROM nullfirst WHERE id = 321)) s) t;
RESET diskann.query_search_list_size;
RESET enable_seqscan;
-- too wide to store
CREATE TABLE huge (embedding vector(3000));
CREATE INDEX ON huge USING diskann (embedding);

-- unlogged tables get an init fork
CREATE UNLOGGED TABLE u (id int, embedding vector(2));
CREATE INDEX u_idx ON u USING diskann (embedding);
INSERT INTO u VALUES (1, '[1,0]'), (2, '[0,1]');
SELECT id FROM u ORDER BY embedding <=> '[0.1,1]';
RESET enable_seqscan;

-- Codes must never promise more than the operator computes: in a graph
-- search (list size 1 makes even this small index too big to score whole)
-- rows of huge, tiny, near-equal and lopsided vectors come out in ascending
-- exact distance, and the executor's recheck never finds a row nearer than
-- the scan said it could be (it raises an error when that happens).  The
-- walk is poor on purpose, so rows found late are left out, never misplaced.
SELECT setseed(0.77);
CREATE TABLE b (id int, kind text, embedding vector(16));
INSERT INTO b
SELECT i, kind, (SELECT array_agg(CASE kind
		WHEN 'huge' THEN (random() * 2 - 1) * 1e30
		WHEN 'tiny' THEN (random() * 2 - 1) * 1e-30
		WHEN 'near-equal' THEN 0.25 + CASE WHEN k = 1 THEN i * 1e-7 ELSE 0 END
		ELSE CASE WHEN k = 1 THEN 1 ELSE (random() * 2 - 1) * 1e-4 END END)
	FROM generate_series(1, 16) k)::vector
FROM generate_series(1, 240) i,
	LATERAL (SELECT (ARRAY['huge', 'tiny', 'near-equal', 'lopsided'])[i % 4 + 1] AS kind) s;
CREATE INDEX b_idx ON b USING diskann (embedding) WITH (num_neighbors = 4, search_list_size = 10);
SET diskann.query_search_list_size = 1;
SET enable_seqscan = off;
SELECT kind, bool_and(ascending) AS ascending, min(n) >= 60 AS rows_returned
FROM (VALUES ('huge', '[1,-1,1,-1,1,-1,1,-1,1,-1,1,-1,1,-1,1,-1]'::vector),
			 ('near-equal', '[0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25]'),
			 ('lopsided', '[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]'),
			 ('tiny', '[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1e-30]')) AS q(kind, v),
	LATERAL (SELECT bool_and(d >= prev) AS ascending, count(*) AS n
			 FROM (SELECT d, lag(d, 1, '-Infinity') OVER (ORDER BY ord) AS prev
				   FROM (SELECT embedding <=> q.v AS d, row_number() OVER () AS ord
						 FROM (SELECT embedding FROM b ORDER BY embedding <=> q.v) o) r) s) x
GROUP BY kind ORDER BY kind;
EXPLAIN (COSTS OFF) SELECT id FROM b ORDER BY embedding <=> '[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]';
RESET diskann.query_search_list_size;
RESET enable_seqscan;

-- flat vectors (every element +-1, as sign embeddings are) code every
-- element at the extreme, where a code's dot product with the query is
-- largest: each row is still the nearest row to itself
CREATE TABLE flat (id int, embedding vector(1024));
INSERT INTO flat
SELECT i, (SELECT array_agg(CASE WHEN random() < 0.5 THEN -1 ELSE 1 END)::real[]
		   FROM generate_series(1, 1024) WHERE i > 0)::vector
FROM generate_series(1, 100) i;
CREATE INDEX flat_idx ON flat USING diskann (embedding);
SET enable_seqscan = off;
SELECT count(*) FILTER (WHERE (SELECT id FROM flat ORDER BY embedding <=> q.embedding LIMIT 1) = q.id)
	AS nearest_to_itself
FROM flat q WHERE id <= 20;
RESET enable_seqscan;

-- a vector of subnormal elements has a direction like any other: its code
-- is as good, and the nearest row (it points where the query does) comes first
CREATE TABLE subnormal (id int, v vector(8));
INSERT INTO subnormal
SELECT i, (SELECT array_agg(random()::real - 0.5) FROM generate_series(1, 8) WHERE i > 0)::vector
FROM generate_series(1, 300) i;
INSERT INTO subnormal VALUES (0, '[1e-40,-2e-40,3e-40,5e-41,-4e-40,2e-40,1e-40,-1e-40]');
CREATE INDEX subnormal_idx ON subnormal USING diskann (v);
SET enable_seqscan = off;
SELECT count(*) AS rows, (array_agg(id))[1] AS first
FROM (SELECT id FROM subnormal ORDER BY v <=> '[0.1,-0.2,0.3,0.05,-0.4,0.2,0.1,-0.1]') s;
RESET enable_seqscan;

-- with every other plan disabled, count(*) may read the index without an
-- ORDER BY (an index-only scan needing no column): every row, once
CREATE TABLE wide (id int, pad text, v vector(2));
ALTER TABLE wide ALTER pad SET STORAGE PLAIN;
INSERT INTO wide SELECT i, repeat('x', 3000), ARRAY[cos(i), sin(i)]::real[]::vector FROM generate_series(1, 600) i;
CREATE INDEX wide_idx ON wide USING diskann (v);
SET enable_seqscan = off;
SET random_page_cost = 0;
EXPLAIN (COSTS OFF) SELECT count(*) FROM wide;
SELECT count(*) FROM wide;
RESET random_page_cost;
RESET enable_seqscan;

-- slots freed by NULL rows hold no vector: rows with vectors still find a
-- place (and come back in order) after those slots are vacuumed
CREATE TABLE nullslots (id int, v vector(4));
CREATE INDEX nullslots_idx ON nullslots USING diskann (v vector_cosine_ops);
INSERT INTO nullslots SELECT i, NULL FROM generate_series(1, 10) i;
INSERT INTO nullslots VALUES (11, '[1,2,3,4]');
DELETE FROM nullslots WHERE v IS NULL;
VACUUM nullslots;
INSERT INTO nullslots SELECT i, ARRAY[i - 10, 2, 3, 4]::real[]::vector FROM generate_series(12, 20) i;
SET enable_seqscan = off;
SELECT id, round((v <=> '[1,2,3,4]')::numeric, 6) AS distance
FROM nullslots ORDER BY v <=> '[1,2,3,4]' LIMIT 4;
RESET enable_seqscan;

-- an index on a temporary table lives in the backend's local buffers: its
-- build, inserts after it and a walked scan all read through them
CREATE TEMP TABLE tmpv (id int, e vector(32));
INSERT INTO tmpv
SELECT i, (SELECT array_agg(sin(i * k + i % 7)::real) FROM generate_series(1, 32) k)::vector
FROM generate_series(1, 3000) i;
CREATE INDEX tmpv_idx ON tmpv USING diskann (e) WITH (num_neighbors = 16, search_list_size = 40);
INSERT INTO tmpv
SELECT i, (SELECT array_agg(sin(i * k + i % 7)::real) FROM generate_series(1, 32) k)::vector
FROM generate_series(3001, 6000) i;
SET enable_seqscan = off;
SET diskann.query_search_list_size = 10;
SELECT count(*) AS rows, bool_and(d >= prev) AS ascending
FROM (SELECT d, lag(d, 1, '-Infinity') OVER () AS prev
	  FROM (SELECT e <=> (SELECT e FROM tmpv WHERE id = 4321) AS d FROM tmpv
			ORDER BY e <=> (SELECT e FROM tmpv WHERE id = 4321) LIMIT 500) s) t;
SELECT count(*) FILTER (WHERE x = ANY (ARRAY(SELECT id FROM tmpv
											 ORDER BY (e <=> (SELECT e FROM tmpv WHERE id = 4321)) + 0 LIMIT 20)))
	>= 18 AS nearest_found
FROM unnest(ARRAY(SELECT id FROM tmpv ORDER BY e <=> (SELECT e FROM tmpv WHERE id = 4321) LIMIT 20)) x;
RESET diskann.query_search_list_size;
RESET enable_seqscan;

DROP TABLE t, free, nullfirst, huge, u, b, flat, subnormal, wide, nullslots, tmpv;
