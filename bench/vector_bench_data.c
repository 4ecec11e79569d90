/*
 * Clustered test vectors for bench/vector_index_bench, written as COPY text.
 *
 *   vector_bench_data items ROWS DIM    id, uid, embedding
 *   vector_bench_data queries N DIM     qid, q
 *
 * 1,000 random unit centres (fixed seed); a point is a centre plus uniform
 * noise of norm about 0.5, normalised.  Row i uses centre (i * 7919) % 1000
 * and its owner comes from a hash of i, independent of the centre, so every
 * user has rows in every cluster as a real home would: uid 99 for one row in
 * a hundred (1 %), else one of uids 0..4 (about 20 % each).  Query
 * j uses centre (j * 104729) % 1000 with noise of its own seed, so queries
 * are points of the same clusters but not rows of the table.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint64_t state;

static double
next_uniform(void)
{
	/* xorshift64* */
	state ^= state >> 12;
	state ^= state << 25;
	state ^= state >> 27;
	return (double) ((state * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
}

/* splitmix64 finaliser: owners independent of the centre (i * 7919 % 1000) */
static uint64_t
mix(uint64_t x)
{
	x += 0x9E3779B97F4A7C15ULL;
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
	return x ^ (x >> 31);
}

static long
owner(long i)
{
	uint64_t	h = mix((uint64_t) i);

	return h % 100 == 0 ? 99L : (long) ((h / 100) % 5);
}

static void
point(const double *centre, int dim, double *out)
{
	double		norm = 0.0;
	double		noise = 0.5 * sqrt(3.0 / dim);

	for (int k = 0; k < dim; k++)
	{
		out[k] = centre[k] + (next_uniform() * 2 - 1) * noise;
		norm += out[k] * out[k];
	}
	norm = sqrt(norm);
	for (int k = 0; k < dim; k++)
		out[k] /= norm;
}

static void
print_vector(const double *v, int dim)
{
	putchar('[');
	for (int k = 0; k < dim; k++)
		printf(k ? ",%.7g" : "%.7g", v[k]);
	putchar(']');
}

int
main(int argc, char **argv)
{
	const char *what;
	long		n;
	int			dim;
	double	   *centres;
	double	   *v;

	if (argc != 4)
	{
		fprintf(stderr, "usage: %s items|queries COUNT DIM\n", argv[0]);
		return 2;
	}
	what = argv[1];
	n = atol(argv[2]);
	dim = atoi(argv[3]);
	centres = malloc(sizeof(double) * 1000 * dim);
	v = malloc(sizeof(double) * dim);
	state = 0x9E3779B97F4A7C15ULL;
	for (int c = 0; c < 1000; c++)
	{
		double		norm = 0.0;

		for (int k = 0; k < dim; k++)
		{
			centres[c * dim + k] = next_uniform() * 2 - 1;
			norm += centres[c * dim + k] * centres[c * dim + k];
		}
		for (int k = 0; k < dim; k++)
			centres[c * dim + k] /= sqrt(norm);
	}
	if (strcmp(what, "queries") == 0)
		state = 0xD1B54A32D192ED03ULL;
	for (long i = 1; i <= n; i++)
	{
		if (strcmp(what, "items") == 0)
		{
			point(centres + ((i * 7919) % 1000) * dim, dim, v);
			printf("%ld\t%ld\t", i, owner(i));
		}
		else
		{
			point(centres + ((i * 104729) % 1000) * dim, dim, v);
			printf("%ld\t", i);
		}
		print_vector(v, dim);
		putchar('\n');
	}
	free(v);
	free(centres);
	return 0;
}
