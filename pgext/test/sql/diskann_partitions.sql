-- Partitions: beyond its graph walk a scan reads the index's partitions in
-- order of their bounds and returns a row once no unread partition can hold
-- a nearer one.  With a walk too short to find much (list size 1), the rows
-- still come out exactly as a sort gives them, filtered or not; and rows an
-- insert puts on a partition's pages (slots vacuum freed) widen that
-- partition, so they are found in their places.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vectorscale CASCADE;
RESET client_min_messages;

-- 6,000 rows of 32 dimensions around 60 centres (tight clusters); uid 0..4
-- owns a fifth of every cluster
SELECT setseed(0.77);
CREATE TABLE centres AS
SELECT c, (SELECT array_agg(random()::real * 2 - 1) FROM generate_series(1, 32) WHERE c >= 0) AS x
FROM generate_series(0, 59) c;
CREATE TABLE pt (id int PRIMARY KEY, uid int, e vector(32));
INSERT INTO pt
SELECT i, (i / 60) % 5,
	(SELECT array_agg(x[k] + (random()::real * 2 - 1) * 0.15) FROM generate_series(1, 32) k)::vector
FROM generate_series(1, 6000) i JOIN centres ON c = i % 60;
CREATE TABLE ptq AS
SELECT j AS qid, (SELECT array_agg(x[k] + (random()::real * 2 - 1) * 0.15) FROM generate_series(1, 32) k)::vector AS q
FROM generate_series(1, 12) j JOIN centres ON c = (j * 7) % 60;
CREATE INDEX pt_idx ON pt USING diskann (e vector_cosine_ops) WITH (num_neighbors = 8, search_list_size = 20);

CREATE FUNCTION exact(q vector, u int, n int) RETURNS int[] LANGUAGE plpgsql AS $$
DECLARE r int[];
BEGIN
	SET LOCAL enable_indexscan = off;
	SELECT ARRAY(SELECT id FROM pt WHERE u < 0 OR uid = u ORDER BY e <=> q, id LIMIT n) INTO r;
	RETURN r;
END $$;
CREATE FUNCTION by_index(q vector, u int, n int) RETURNS int[] LANGUAGE plpgsql AS $$
DECLARE r int[];
BEGIN
	SET LOCAL enable_seqscan = off;
	SET LOCAL enable_bitmapscan = off;
	SET LOCAL enable_sort = off;
	SELECT ARRAY(SELECT id FROM pt WHERE u < 0 OR uid = u ORDER BY e <=> q LIMIT n) INTO r;
	RETURN r;
END $$;

-- a walk of one node: the rows come from partitions and their bounds
SET diskann.query_search_list_size = 1;
-- within a cluster (100 rows), unfiltered and filtered (20 rows of a user):
-- every answer the exact one
SELECT count(*) AS queries,
	count(*) FILTER (WHERE by_index(q, -1, 50) = exact(q, -1, 50)) AS top50_exact,
	count(*) FILTER (WHERE by_index(q, 2, 15) = exact(q, 2, 15)) AS user_top15_exact
FROM ptq;
-- a deep filtered stream still fills its LIMIT, ascending
SELECT bool_and(cardinality(ids) = 600) AS full_limits,
	bool_and((SELECT bool_and(d >= prev) FROM
		(SELECT d, lag(d, 1, '-Infinity') OVER (ORDER BY o) AS prev
		 FROM unnest(dists) WITH ORDINALITY AS t(d, o)) s)) AS ascending
FROM (SELECT ARRAY(SELECT id FROM pt WHERE uid = 3 ORDER BY e <=> q LIMIT 600) AS ids,
			 ARRAY(SELECT e <=> q FROM pt WHERE uid = 3 ORDER BY e <=> q LIMIT 600) AS dists
	  FROM ptq) r;

-- free slots on one cluster's partition pages, then 50 rows of another
-- cluster take them: that partition's ball has to grow to hold them
DELETE FROM pt WHERE id % 60 = 7;
VACUUM pt;
CREATE TABLE size_before AS SELECT pg_relation_size('pt_idx') AS bytes;
INSERT INTO pt
SELECT 9000 + i, 4, (SELECT array_agg(x[k] + (random()::real * 2 - 1) * 0.15) FROM generate_series(1, 32) k)::vector
FROM generate_series(1, 50) i JOIN centres ON c = 11;
-- they went into freed slots, not new pages
SELECT pg_relation_size('pt_idx') = bytes AS slots_reused FROM size_before;
-- found in their places among their cluster's rows, filtered or not
SELECT by_index(x::vector, -1, 150) = exact(x::vector, -1, 150) AS cluster_exact,
	by_index(x::vector, 4, 40) = exact(x::vector, 4, 40) AS user_exact,
	(SELECT count(*) FROM unnest(by_index(x::vector, -1, 150)) id WHERE id > 9000) AS new_rows_found
FROM centres WHERE c = 11;
RESET diskann.query_search_list_size;
DROP TABLE pt, ptq, centres, size_before;
DROP FUNCTION exact(vector, int, int), by_index(vector, int, int);

-- a tenth of the rows being one vector (the same text in many files) keeps
-- the other rows in groups as large as without the copies
CREATE TABLE spread (id int, v vector(8));
INSERT INTO spread
SELECT i, (SELECT array_agg(random()::real - 0.5) FROM generate_series(1, 8) WHERE i > 0)::vector
FROM generate_series(1, 10000) i;
CREATE TABLE copied AS
SELECT id, CASE WHEN id % 8 = 0 THEN '[1,2,3,4,5,6,7,8]'::vector(8) ELSE v END AS v FROM spread;
CREATE INDEX spread_idx ON spread USING diskann (v);
CREATE INDEX copied_idx ON copied USING diskann (v);
SELECT pg_relation_size('copied_idx') < 1.3 * pg_relation_size('spread_idx') AS copies_keep_groups;
DROP TABLE spread, copied;
