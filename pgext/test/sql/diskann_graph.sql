-- Graph searches (an index too big to score whole) on clustered data:
-- recall against exact answers, ascending order, filters, inserts, deletes
-- with vacuum, for both storage layouts.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vectorscale CASCADE;
RESET client_min_messages;

-- 20,000 rows of 64 dimensions around 200 centres; uid = id % 5, and every
-- 500th row belongs to uid 99 (0.2 %)
SELECT setseed(0.31);
CREATE TABLE centres AS
SELECT c, (SELECT array_agg(random()::real * 2 - 1) FROM generate_series(1, 64) WHERE c >= 0) AS x
FROM generate_series(0, 199) c;
CREATE TABLE g (id int PRIMARY KEY, uid int, e vector(64));
INSERT INTO g
SELECT i, CASE WHEN i % 500 = 0 THEN 99 ELSE i % 5 END,
	(SELECT array_agg(x[k] + (random()::real * 2 - 1) * 0.5) FROM generate_series(1, 64) k)::vector
FROM generate_series(1, 20000) i JOIN centres ON c = i % 200;
CREATE INDEX g_uid ON g (uid);
CREATE TABLE gq AS
SELECT j AS qid, (SELECT array_agg(x[k] + (random()::real * 2 - 1) * 0.5) FROM generate_series(1, 64) k)::vector AS q
FROM generate_series(1, 20) j JOIN centres ON c = (j * 37) % 200;
ANALYZE g;

-- exact answers
CREATE FUNCTION exact_answers() RETURNS TABLE (qid int, top10 int[], user1 int[])
LANGUAGE plpgsql AS $$
BEGIN
	SET LOCAL enable_indexscan = off;
	SET LOCAL enable_bitmapscan = off;
	RETURN QUERY SELECT gq.qid,
		ARRAY(SELECT id FROM g ORDER BY e <=> gq.q LIMIT 10),
		ARRAY(SELECT id FROM g WHERE uid = 1 ORDER BY e <=> gq.q LIMIT 10)
	FROM gq;
END $$;

-- recall of the index against exact answers, and whether every answer came
-- out in ascending distance without a row twice
CREATE FUNCTION index_quality(OUT recall10 numeric, OUT recall_user1 numeric,
							  OUT ascending bool, OUT distinct_rows bool, OUT full_limits bool)
LANGUAGE plpgsql AS $$
BEGIN
	SET LOCAL enable_seqscan = off;
	SET LOCAL diskann.query_search_list_size = 40;
	CREATE TEMP TABLE ex AS SELECT * FROM exact_answers();
	SELECT avg((SELECT count(*) FROM unnest(ARRAY(SELECT id FROM g ORDER BY e <=> gq.q LIMIT 10)) x WHERE x = ANY (ex.top10)) / 10.0),
		   avg((SELECT count(*) FROM unnest(ARRAY(SELECT id FROM g WHERE uid = 1 ORDER BY e <=> gq.q LIMIT 10)) x WHERE x = ANY (ex.user1)) / 10.0)
	  INTO recall10, recall_user1
	  FROM gq JOIN ex USING (qid);
	SELECT bool_and(ok), bool_and(n = nd), bool_and(n = 300)
	  INTO ascending, distinct_rows, full_limits
	  FROM (SELECT bool_and(d >= prev) AS ok, count(*) AS n, count(DISTINCT id) AS nd
			  FROM gq, LATERAL (SELECT id, d, lag(d, 1, '-Infinity') OVER () AS prev
								  FROM (SELECT id, e <=> gq.q AS d FROM g WHERE uid = 2
										ORDER BY e <=> gq.q LIMIT 300) s) t
			 GROUP BY gq.qid) per_query;
	DROP TABLE ex;
END $$;

CREATE INDEX g_idx ON g USING diskann (e) WITH (num_neighbors = 16, search_list_size = 50);
SELECT recall10 >= 0.9 AS recall_ok, recall_user1 >= 0.9 AS user_recall_ok, ascending, distinct_rows, full_limits
FROM index_quality();
-- every node is in the graph, and nearly every one is some node's neighbour
SELECT live_nodes, unreferenced_nodes <= live_nodes / 100 AS linked, stale_edges
FROM diskann_graph_stats('g_idx');
-- the service's query shapes: the graph index for a large share (LIMIT 20:
-- about 100 rows through the filter; LIMIT 100: about 500, some partitions
-- beyond the walk), the uid index and a sort for a tiny share
EXPLAIN (COSTS OFF) SELECT id FROM g WHERE uid = 1 ORDER BY e <=> (SELECT q FROM gq WHERE qid = 1) LIMIT 20;
EXPLAIN (COSTS OFF) SELECT id FROM g WHERE uid = 1 ORDER BY e <=> (SELECT q FROM gq WHERE qid = 1) LIMIT 100;
EXPLAIN (COSTS OFF) SELECT id FROM g WHERE uid = 99 ORDER BY e <=> (SELECT q FROM gq WHERE qid = 1) LIMIT 100;
-- a filter matching 0.2 % of the rows still fills its LIMIT through the index
SET enable_seqscan = off;
SET enable_bitmapscan = off;
SELECT count(*) AS rows_99 FROM (SELECT id FROM g WHERE uid = 99 ORDER BY e <=> (SELECT q FROM gq WHERE qid = 3) LIMIT 40) s;
RESET enable_seqscan;
RESET enable_bitmapscan;

-- rows inserted after the build join the graph
INSERT INTO g
SELECT 20000 + i, i % 5, (SELECT array_agg(x[k] + (random()::real * 2 - 1) * 0.5) FROM generate_series(1, 64) k)::vector
FROM generate_series(1, 2000) i JOIN centres ON c = (i * 13) % 200;
SELECT recall10 >= 0.9 AS recall_ok, recall_user1 >= 0.9 AS user_recall_ok, ascending, distinct_rows, full_limits
FROM index_quality();
-- ... and get in-edges from their neighbours, not only a place on a page
SELECT live_nodes, unreferenced_nodes <= live_nodes / 100 AS linked, stale_edges
FROM diskann_graph_stats('g_idx');

-- 30 % deleted and vacuumed: never returned, recall holds
CREATE TABLE gone AS SELECT id FROM g WHERE id % 10 < 3;
DELETE FROM g WHERE id % 10 < 3;
VACUUM g;
SET enable_seqscan = off;
SELECT count(*) AS deleted_returned
FROM gq, LATERAL (SELECT id FROM g ORDER BY e <=> gq.q LIMIT 100) s
WHERE s.id IN (SELECT id FROM gone);
RESET enable_seqscan;
SELECT recall10 >= 0.9 AS recall_ok, recall_user1 >= 0.9 AS user_recall_ok, ascending, distinct_rows, full_limits
FROM index_quality();
-- vacuum repaired every edge to a removed node
SELECT live_nodes = (SELECT count(*) FROM g) AS live_rows, unreferenced_nodes <= live_nodes / 100 AS linked, stale_edges
FROM diskann_graph_stats('g_idx');

-- the plain layout keeps full vectors in the graph
DROP INDEX g_idx;
CREATE INDEX g_plain ON g USING diskann (e) WITH (num_neighbors = 16, search_list_size = 50, storage_layout = plain);
SELECT recall10 >= 0.9 AS recall_ok, recall_user1 >= 0.9 AS user_recall_ok, ascending, distinct_rows, full_limits
FROM index_quality();

-- duplicates, zero vectors and NULLs in a graph index: order still holds
INSERT INTO g SELECT 30000 + i, 2, (SELECT q FROM gq WHERE qid = 1) FROM generate_series(1, 40) i;
INSERT INTO g SELECT 31000 + i, 2, array_fill(0::real, ARRAY[64])::vector FROM generate_series(1, 5) i;
INSERT INTO g SELECT 32000 + i, 2, NULL FROM generate_series(1, 5) i;
SELECT recall10 >= 0.9 AS recall_ok, ascending, distinct_rows, full_limits FROM index_quality();

-- an index made on an empty table and filled one neighbourhood at a time,
-- as a document's chunks arrive together: every node still gets in-edges
CREATE TABLE h (id int, e vector(64));
CREATE INDEX h_idx ON h USING diskann (e) WITH (num_neighbors = 16, search_list_size = 50);
INSERT INTO h SELECT id, e FROM g WHERE id <= 20000 ORDER BY id % 200, id;
SELECT live_nodes, unreferenced_nodes <= live_nodes / 100 AS linked, stale_edges
FROM diskann_graph_stats('h_idx');

-- ... and scans walk its graph (each new neighbourhood is an entry point)
-- rather than read every page, in order; an insert's search is narrower
-- than a build's, so the walk takes a longer list for the same recall
CREATE FUNCTION h_quality(OUT recall10 numeric, OUT ascending bool, OUT full_limits bool,
						  OUT page_share numeric)
LANGUAGE plpgsql AS $$
DECLARE
	plan json;
	buffers numeric := 0;
BEGIN
	SET LOCAL enable_seqscan = off;
	SET LOCAL diskann.query_search_list_size = 100;
	SELECT avg((SELECT count(*) FROM unnest(ARRAY(SELECT id FROM h ORDER BY e <=> gq.q LIMIT 10)) x
				WHERE x = ANY (ARRAY(SELECT id FROM h ORDER BY (e <=> gq.q) + 0 LIMIT 10))) / 10.0)
	  INTO recall10 FROM gq;
	SELECT bool_and(ok), bool_and(n = 300) INTO ascending, full_limits
	  FROM (SELECT bool_and(d >= prev) AS ok, count(*) AS n
			  FROM gq, LATERAL (SELECT d, lag(d, 1, '-Infinity') OVER () AS prev
								  FROM (SELECT e <=> gq.q AS d FROM h ORDER BY e <=> gq.q LIMIT 300) s) t
			 GROUP BY gq.qid) per_query;
	-- a short list reads a small share of a table this size
	SET LOCAL diskann.query_search_list_size = 40;
	FOR plan IN EXECUTE 'EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) SELECT id FROM h ORDER BY e <=> (SELECT q FROM gq WHERE qid = 3) LIMIT 10'
	LOOP
		buffers := (plan->0->'Plan'->>'Shared Hit Blocks')::numeric + (plan->0->'Plan'->>'Shared Read Blocks')::numeric;
	END LOOP;
	page_share := buffers / (pg_relation_size('h_idx') / current_setting('block_size')::int);
END $$;
SELECT recall10 >= 0.85 AS recall_ok, ascending, full_limits, page_share < 0.25 AS few_pages
FROM h_quality();
-- the shortest list still grows as the walk carries on
SET statement_timeout = '60s';
SET enable_seqscan = off;
SET diskann.query_search_list_size = 1;
SELECT count(*) AS rows, bool_and(d >= prev) AS ascending
FROM (SELECT d, lag(d, 1, '-Infinity') OVER () AS prev
	  FROM (SELECT e <=> (SELECT q FROM gq WHERE qid = 3) AS d FROM h
			ORDER BY e <=> (SELECT q FROM gq WHERE qid = 3) LIMIT 50) s) t;
RESET diskann.query_search_list_size;
-- under a filter that keeps a tenth of its rows the stream still brings
-- most of the nearest rows that pass (several queries lie between clusters)
SELECT avg((SELECT count(*) FROM unnest(ARRAY(SELECT id FROM h WHERE id % 10 = 6 ORDER BY e <=> gq.q LIMIT 10)) x
			WHERE x = ANY (ARRAY(SELECT id FROM h WHERE id % 10 = 6 ORDER BY (e <=> gq.q) + 0 LIMIT 10))) / 10.0)
	>= 0.6 AS filtered_recall_ok
FROM gq;
RESET enable_seqscan;
RESET statement_timeout;

DROP TABLE g, gq, centres, gone, h;
DROP FUNCTION index_quality(), exact_answers(), h_quality();
