-- Many small, well separated clusters (nearly orthogonal centres): a walk
-- from one entry point finds no gradient towards a query's cluster, so the
-- searches start from the sampled entry points nearest the query.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vectorscale CASCADE;
CREATE EXTENSION IF NOT EXISTS pageinspect;
RESET client_min_messages;

-- 12,000 rows of 96 dimensions around 600 unit centres (noise of norm about
-- 0.5, so rows of one cluster lie at cosine distance about 0.2 and other
-- clusters near 1); every cluster has rows of each uid
SELECT setseed(0.57);
CREATE TABLE cc AS
SELECT c, x, sqrt((SELECT sum(v * v) FROM unnest(x) v)) AS n
FROM (SELECT c, (SELECT array_agg(random()::real * 2 - 1) FROM generate_series(1, 96) WHERE c >= 0) AS x
	  FROM generate_series(0, 599) c) s;
CREATE TABLE k (id int PRIMARY KEY, uid int, e vector(96));
INSERT INTO k
SELECT i, (i / 600) % 5,
	(SELECT array_agg(x[d] / n + (random()::real * 2 - 1) * 0.0884) FROM generate_series(1, 96) d)::vector
FROM generate_series(1, 12000) i JOIN cc ON c = (i * 7) % 600;
CREATE TABLE kq AS
SELECT j AS qid, (SELECT array_agg(x[d] / n + (random()::real * 2 - 1) * 0.0884) FROM generate_series(1, 96) d)::vector AS q
FROM generate_series(1, 40) j JOIN cc ON c = (j * 89) % 600;
ANALYZE k;

CREATE FUNCTION cluster_recall(OUT recall10 numeric, OUT recall_user numeric, OUT close_found numeric)
LANGUAGE plpgsql AS $$
BEGIN
	SET LOCAL enable_indexscan = off;
	SET LOCAL enable_bitmapscan = off;
	CREATE TEMP TABLE ex AS
	SELECT kq.qid,
		ARRAY(SELECT id FROM k ORDER BY e <=> kq.q LIMIT 10) AS top10,
		ARRAY(SELECT id FROM k WHERE uid = 1 ORDER BY e <=> kq.q LIMIT 4) AS user1,
		ARRAY(SELECT id FROM k WHERE uid = 1 AND (e <=> kq.q) < 0.7) AS close1
	FROM kq;
	SET LOCAL enable_indexscan = on;
	SET LOCAL enable_seqscan = off;
	SET LOCAL diskann.query_search_list_size = 40;
	SELECT avg((SELECT count(*) FROM unnest(ARRAY(SELECT id FROM k ORDER BY e <=> kq.q LIMIT 10)) x WHERE x = ANY (ex.top10)) / 10.0),
		   avg((SELECT count(*) FROM unnest(ARRAY(SELECT id FROM k WHERE uid = 1 ORDER BY e <=> kq.q LIMIT 4)) x WHERE x = ANY (ex.user1)) / 4.0),
		   sum((SELECT count(*) FROM unnest(ARRAY(SELECT id FROM k WHERE uid = 1 ORDER BY e <=> kq.q LIMIT 100)) x WHERE x = ANY (ex.close1)))::numeric
			 / greatest(sum(cardinality(ex.close1)), 1)
	  INTO recall10, recall_user, close_found
	  FROM kq JOIN ex USING (qid);
	DROP TABLE ex;
END $$;

-- the rows of a cluster are its query's nearest
SELECT min(d) < 0.35 AS cluster_tight, max(d) < 0.35 AS first_in_cluster
FROM kq, LATERAL (SELECT e <=> kq.q AS d FROM k ORDER BY 1 LIMIT 1) s;

CREATE INDEX k_idx ON k USING diskann (e) WITH (num_neighbors = 16, search_list_size = 50);
SELECT recall10 >= 0.98 AS recall_ok, recall_user >= 0.98 AS user_recall_ok, close_found >= 0.95 AS close_rows_ok
FROM cluster_recall();

-- rows inserted after the build start their searches from the entries too
INSERT INTO k
SELECT 12000 + i, (i / 60) % 5,
	(SELECT array_agg(x[d] / n + (random()::real * 2 - 1) * 0.0884) FROM generate_series(1, 96) d)::vector
FROM generate_series(1, 1200) i JOIN cc ON c = (i * 11) % 600;
SELECT recall10 >= 0.98 AS recall_ok, recall_user >= 0.98 AS user_recall_ok, close_found >= 0.95 AS close_rows_ok
FROM cluster_recall();

-- the same graph whatever the number of build threads (the meta page's
-- build stamp, 4 bytes at offset 88 of its contents, is random by design)
SET max_parallel_maintenance_workers = 0;
CREATE INDEX k_idx1 ON k USING diskann (e) WITH (num_neighbors = 16, search_list_size = 50);
RESET max_parallel_maintenance_workers;
REINDEX INDEX k_idx;
CREATE FUNCTION unstamped(page bytea, b bigint) RETURNS bytea LANGUAGE sql AS $$
	SELECT CASE WHEN b = 0 THEN overlay(substring(page FROM 25) PLACING '\x00000000'::bytea FROM 89 FOR 4)
		ELSE substring(page FROM 25) END $$;
SELECT count(*) AS differing_blocks
FROM generate_series(0, pg_relation_size('k_idx') / 8192 - 1) b
WHERE md5(unstamped(get_raw_page('k_idx', b::int), b)) IS DISTINCT FROM md5(unstamped(get_raw_page('k_idx1', b::int), b));

-- and every build its own stamp
SELECT substring(get_raw_page('k_idx', 0) FROM 113 FOR 4) <> substring(get_raw_page('k_idx1', 0) FROM 113 FOR 4) AS stamps_differ;
DROP TABLE k, kq, cc;
DROP FUNCTION unstamped(bytea, bigint);
DROP FUNCTION cluster_recall();
