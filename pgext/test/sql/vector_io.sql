-- Text and binary input/output of the vector type.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vector;
RESET client_min_messages;

-- round trips, including whitespace and float4 extremes
SELECT lit, lit::vector AS parsed, lit::vector::text::vector = lit::vector AS round_trip
FROM (VALUES
	('[1,2,3]'),
	('  [ 1 , -2.5 ,3e2 ]  '),
	('[3.4028235e+38,-3.4028235e+38]'),
	('[1.1754944e-38,1e-45,-1e-45]'),
	('[0.1,0.2,0.3]'),
	('[100000,1000000,1.5e-7]'),
	('[-0,0]')
) AS t(lit);

-- shortest output: every element reads back to the same float4
SELECT count(*) AS mismatches
FROM generate_series(1, 2000) i,
	LATERAL (SELECT ((i * 7919) % 100003 - 50000)::real / ((i % 97) + 1)::real * 1.37e-3::real AS x) s
WHERE (('[' || x::text || ']')::vector::text)::vector <> ARRAY[x]::vector
	OR ('[' || x::text || ']')::vector::real[] <> ARRAY[x];

-- a 1024-dimension value survives storage (moved out of line, uncompressed)
CREATE TABLE wide (id int, v vector(1024));
INSERT INTO wide SELECT 1, array_agg(j::real / 7)::vector FROM generate_series(1, 1024) j;
SELECT vector_dims(v), v = (SELECT array_agg(j::real / 7)::vector FROM generate_series(1, 1024) j) AS same,
	v::text::vector = v AS text_round_trip, length(v::text) > 4000 AS long_text
FROM wide;
SELECT attstorage, pg_column_size(v) AS stored_bytes FROM wide, pg_attribute
WHERE attrelid = 'wide'::regclass AND attname = 'v';

-- typmod
CREATE TABLE typed (v vector(3));
INSERT INTO typed VALUES ('[1,2,3]');
INSERT INTO typed VALUES ('[1,2]');
INSERT INTO typed VALUES ('[1,2,3,4]');
INSERT INTO typed VALUES (NULL);
SELECT v FROM typed;
SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'typed'::regclass AND attname = 'v';
SELECT '[1,2]'::vector(2), '[1,2]'::vector::vector(2);
SELECT '[1,2]'::vector::vector(3);
SELECT '[1]'::vector(0);
SELECT '[1]'::vector(16001);
SELECT '[1]'::vector(2, 3);

-- casts from and to arrays
SELECT '{1,2.5}'::real[]::vector, '{1,2.5}'::float8[]::vector, '{1,2}'::int[]::vector,
	'{1.5,2}'::numeric[]::vector, '[1,2.5]'::vector::real[];
SELECT '{1,NULL}'::real[]::vector;
SELECT '{{1,2},{3,4}}'::real[]::vector;
SELECT '{}'::real[]::vector;
SELECT '{1,2}'::real[]::vector(3);
SELECT ARRAY['NaN'::real]::vector;
-- elements too small for a float read as zero from every source; too large is an error
SELECT ARRAY[1e-46, 1]::vector AS from_numeric, ARRAY[1e-46::float8, 1]::vector AS from_float8;
SELECT ARRAY[1e39]::vector;
SELECT ARRAY[1e300::float8]::vector;

-- binary send/receive through COPY (a server-side file named after the database)
\set binfile '/tmp/' :DBNAME '_vector.bin'
SELECT vector_send('[1,-2]');
CREATE TABLE bin_src (v vector);
INSERT INTO bin_src VALUES ('[1,-2,3.4028235e+38]'), ('[1e-45]'), (NULL);
COPY bin_src TO :'binfile' (FORMAT binary);
CREATE TABLE bin_dst (v vector);
COPY bin_dst FROM :'binfile' (FORMAT binary);
SELECT v FROM bin_dst;
CREATE TABLE bin_dst2 (v vector(3));
COPY bin_dst2 FROM :'binfile' (FORMAT binary);

DROP TABLE wide, typed, bin_src, bin_dst, bin_dst2;
