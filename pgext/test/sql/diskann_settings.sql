-- The diskann.* settings.  The ALTER SYSTEM statements come first in a fresh
-- session: they only work when the server loaded the library at start.
ALTER SYSTEM SET diskann.query_search_list_size = 400;
ALTER SYSTEM SET diskann.query_rescore = 400;
ALTER SYSTEM RESET diskann.query_search_list_size;
ALTER SYSTEM RESET diskann.query_rescore;
ALTER SYSTEM SET diskann.query_rescore = 'lots';

-- built-in defaults (the session's values follow the cluster's configuration)
SELECT name, boot_val FROM pg_settings WHERE name LIKE 'diskann.%' ORDER BY name;
SET diskann.query_search_list_size = 400;
SET diskann.query_rescore = 400;
SHOW diskann.query_search_list_size;
SHOW diskann.query_rescore;
SET diskann.query_search_list_size = 0;
SET diskann.query_rescore = -1;
SET diskann.no_such_setting = 1;
RESET diskann.query_search_list_size;
RESET diskann.query_rescore;

