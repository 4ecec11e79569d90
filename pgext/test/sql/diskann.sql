-- The diskann index answers ORDER BY embedding <=> q exactly, through
-- concurrent builds, inserts, deletes with vacuum and rebuilds.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vectorscale CASCADE;
CREATE EXTENSION IF NOT EXISTS pg_prewarm;
RESET client_min_messages;

-- 3000 deterministic random 32-dimension rows; uid = id % 100 keeps 1 % per user
SELECT setseed(0.42);
CREATE TABLE items (id int PRIMARY KEY, uid int, embedding vector(32));
INSERT INTO items
SELECT i, i % 100,
	(SELECT array_agg((random() - 0.5)::real) FROM generate_series(1, 32) WHERE i > 0)::vector
FROM generate_series(1, 3000) i;
-- one zero vector (NaN distance) and one NULL
INSERT INTO items VALUES (3001, 1, array_fill(0::real, ARRAY[32])::vector), (3002, 1, NULL);

CREATE TABLE queries (qid int, q vector(32));
INSERT INTO queries
SELECT j, (SELECT array_agg((random() - 0.5)::real) FROM generate_series(1, 32) WHERE j > 0)::vector
FROM generate_series(1, 12) j;

-- the statement form the service uses
CREATE INDEX CONCURRENTLY items_embedding_idx ON items USING diskann (embedding vector_cosine_ops) WITH (
                                        num_neighbors=50,
                                        search_list_size=100,
                                        storage_layout=memory_optimized);
SELECT pg_get_indexdef('items_embedding_idx'::regclass);
ANALYZE items;

-- exact answers from a sequential scan
SET enable_indexscan = off;
SET enable_bitmapscan = off;
CREATE TABLE exact AS
SELECT qid,
	ARRAY(SELECT id FROM items ORDER BY embedding <=> q LIMIT 30) AS top30,
	ARRAY(SELECT id FROM items WHERE uid = 7 ORDER BY embedding <=> q LIMIT 10) AS user7,
	ARRAY(SELECT id FROM items ORDER BY embedding <=> q) AS everything
FROM queries;
RESET enable_indexscan;
RESET enable_bitmapscan;

-- the planner picks the index by itself for a nearest-rows query, and a
-- sequential scan when a selective filter leaves few rows to sort
EXPLAIN (COSTS OFF) SELECT id FROM items ORDER BY embedding <=> (SELECT q FROM queries WHERE qid = 1) LIMIT 20;
EXPLAIN (COSTS OFF) SELECT id FROM items WHERE id % 100 = 7 ORDER BY embedding <=> (SELECT q FROM queries WHERE qid = 1) LIMIT 20;

SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id FROM items ORDER BY embedding <=> '[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]' LIMIT 5;
EXPLAIN (COSTS OFF) SELECT id FROM items WHERE uid = 7 ORDER BY embedding <=> '[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]' LIMIT 10;
EXPLAIN (COSTS OFF) SELECT qid, ARRAY(SELECT id FROM items ORDER BY embedding <=> q LIMIT 30) FROM queries;

-- index answers, compared query by query
CREATE VIEW check_index AS
SELECT count(*) AS queries,
	count(*) FILTER (WHERE e.top30 = ARRAY(SELECT id FROM items ORDER BY embedding <=> q.q LIMIT 30)) AS top30_same,
	count(*) FILTER (WHERE e.user7 = ARRAY(SELECT id FROM items WHERE uid = 7 ORDER BY embedding <=> q.q LIMIT 10)) AS user7_same,
	count(*) FILTER (WHERE cardinality(e.user7) = 10) AS user7_full,
	count(*) FILTER (WHERE e.everything = ARRAY(SELECT id FROM items ORDER BY embedding <=> q.q)) AS everything_same
FROM queries q JOIN exact e USING (qid);
EXPLAIN (COSTS OFF) SELECT * FROM check_index;
SELECT * FROM check_index;

-- the zero vector comes after every other vector and the NULL last of all
SELECT everything[3000:3002] FROM exact WHERE qid = 1;
SELECT id FROM items ORDER BY embedding <=> (SELECT q FROM queries WHERE qid = 1) OFFSET 2999;

-- the distances returned are the ones of the operator, ascending
SELECT bool_and(d >= prev) AS ascending, count(*) AS n
FROM (SELECT d, lag(d, 1, '-Infinity') OVER () AS prev
	  FROM (SELECT embedding <=> (SELECT q FROM queries WHERE qid = 2) AS d
			FROM items ORDER BY embedding <=> (SELECT q FROM queries WHERE qid = 2) LIMIT 2999) s) t;

-- a NULL query vector: every row, in no particular order
SELECT count(*) FROM (SELECT id FROM items ORDER BY embedding <=> NULL) s;

-- rows inserted after the build
INSERT INTO items
SELECT i, i % 100,
	(SELECT array_agg((random() - 0.5)::real) FROM generate_series(1, 32) WHERE i > 0)::vector
FROM generate_series(3003, 3600) i;
RESET enable_seqscan;
SET enable_indexscan = off;
SET enable_bitmapscan = off;
TRUNCATE exact;
INSERT INTO exact
SELECT qid,
	ARRAY(SELECT id FROM items ORDER BY embedding <=> q LIMIT 30),
	ARRAY(SELECT id FROM items WHERE uid = 7 ORDER BY embedding <=> q LIMIT 10),
	ARRAY(SELECT id FROM items ORDER BY embedding <=> q)
FROM queries;
RESET enable_indexscan;
RESET enable_bitmapscan;
SET enable_seqscan = off;
SELECT * FROM check_index;

-- deleted rows are never returned, before and after vacuum
CREATE TABLE deleted AS
SELECT unnest(top30[1:15]) AS id FROM exact;
DELETE FROM items WHERE id IN (SELECT id FROM deleted);
SELECT count(*) AS deleted_returned
FROM queries, LATERAL (SELECT id FROM items ORDER BY embedding <=> q LIMIT 50) s
WHERE s.id IN (SELECT id FROM deleted);
VACUUM items;
SELECT count(*) AS deleted_returned
FROM queries, LATERAL (SELECT id FROM items ORDER BY embedding <=> q LIMIT 50) s
WHERE s.id IN (SELECT id FROM deleted);
-- vacuum removed the index entries of the deleted rows
SELECT reltuples = (SELECT count(*) FROM items) AS index_tuples_match
FROM pg_class WHERE relname = 'items_embedding_idx';
-- freed index space is reused by new rows
CREATE TABLE size_before AS SELECT pg_relation_size('items_embedding_idx') AS bytes;
INSERT INTO items
SELECT i, i % 100,
	(SELECT array_agg((random() - 0.5)::real) FROM generate_series(1, 32) WHERE i > 0)::vector
FROM generate_series(3601, 3700) i;
SELECT pg_relation_size('items_embedding_idx') = bytes AS no_growth FROM size_before;
RESET enable_seqscan;
SET enable_indexscan = off;
SET enable_bitmapscan = off;
TRUNCATE exact;
INSERT INTO exact
SELECT qid,
	ARRAY(SELECT id FROM items ORDER BY embedding <=> q LIMIT 30),
	ARRAY(SELECT id FROM items WHERE uid = 7 ORDER BY embedding <=> q LIMIT 10),
	ARRAY(SELECT id FROM items ORDER BY embedding <=> q)
FROM queries;
RESET enable_indexscan;
RESET enable_bitmapscan;
SET enable_seqscan = off;
SELECT * FROM check_index;

-- REINDEX CONCURRENTLY gives the same answers
REINDEX INDEX CONCURRENTLY items_embedding_idx;
SELECT * FROM check_index;

-- pg_prewarm reads every block of the index
SELECT pg_prewarm('items_embedding_idx') = pg_relation_size('items_embedding_idx') / current_setting('block_size')::int AS prewarmed_all;

-- a plain CREATE INDEX, then DROP INDEX
CREATE INDEX items_plain_idx ON items USING diskann (embedding) WITH (storage_layout = plain);
DROP INDEX items_embedding_idx;
SELECT * FROM check_index;
EXPLAIN (COSTS OFF) SELECT id FROM items ORDER BY embedding <=> '[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]' LIMIT 5;
DROP INDEX items_plain_idx;
RESET enable_seqscan;

DROP VIEW check_index;
DROP TABLE items, queries, exact, deleted, size_before;

-- an index filled by inserts packs its node pages as a build does (three
-- 1024-dimension nodes a page), though each insert appends a vector first
SELECT setseed(0.5);
CREATE TABLE wide (id int, e vector(1024));
INSERT INTO wide
SELECT i, (SELECT array_agg((random() - 0.5)::real) FROM generate_series(1, 1024) WHERE i > 0)::vector
FROM generate_series(1, 900) i;
CREATE TABLE wide_filled (id int, e vector(1024));
CREATE INDEX wide_filled_idx ON wide_filled USING diskann (e) WITH (num_neighbors = 16);
INSERT INTO wide_filled SELECT * FROM wide ORDER BY id;
CREATE INDEX wide_idx ON wide USING diskann (e) WITH (num_neighbors = 16);
SELECT pg_relation_size('wide_filled_idx') <= pg_relation_size('wide_idx') AS packed_like_a_build;
DROP TABLE wide, wide_filled;

-- ... and puts a node on a page of its neighbourhood: 40 clusters whose rows
-- arrive interleaved (id i in cluster 7i mod 40) still share their pages
-- with rows of their own cluster, for a walk that reads a page to score
CREATE TABLE centres AS
SELECT c, (SELECT array_agg(random()::real * 2 - 1) FROM generate_series(1, 1024) WHERE c >= 0) AS x
FROM generate_series(0, 39) c;
CREATE TABLE mixed (id int, e vector(1024));
CREATE INDEX mixed_idx ON mixed USING diskann (e) WITH (num_neighbors = 16);
INSERT INTO mixed
SELECT i, (SELECT array_agg(v + (random()::real * 2 - 1) * 0.5) FROM unnest(x) v)::vector
FROM generate_series(1, 1200) i JOIN centres ON c = (i * 7) % 40
ORDER BY i;
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS pageinspect;
RESET client_min_messages;
-- little-endian integers of a raw page; the heap rows of a node page's live nodes
CREATE FUNCTION u16(p bytea, o int) RETURNS int IMMUTABLE LANGUAGE sql AS
$$ SELECT get_byte(p, o) | (get_byte(p, o + 1) << 8) $$;
CREATE FUNCTION node_rows(idx regclass) RETURNS TABLE (blk int, heaptid tid) LANGUAGE sql AS $$
	SELECT b, format('(%s,%s)', (u16(p, n) << 16) | u16(p, n + 2), u16(p, n + 4))::tid
	FROM generate_series(1, (pg_relation_size(idx) / 8192 - 1)::int) b,
		LATERAL (SELECT get_raw_page(idx::text, b) AS p) r,
		-- line pointers of node pages (flag 2 in the special space)
		LATERAL generate_series(1, CASE WHEN u16(p, u16(p, 16)) & 2 <> 0 THEN (u16(p, 12) - 24) / 4 ELSE 0 END) k,
		LATERAL (SELECT u16(p, 24 + 4 * (k - 1)) & 32767 AS n) i
	WHERE get_byte(p, n + 6) & 1 = 0 $$;
WITH placed AS MATERIALIZED (
	SELECT blk, (id * 7) % 40 AS cluster FROM node_rows('mixed_idx') JOIN mixed ON ctid = heaptid)
SELECT count(*) AS nodes, avg((mates > 1)::int) >= 0.8 AS pages_shared_with_cluster
FROM (SELECT count(*) OVER (PARTITION BY blk, cluster) AS mates FROM placed) s;
DROP TABLE centres, mixed;
DROP FUNCTION node_rows, u16;
