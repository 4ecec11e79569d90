/*
 * diskann_code.c
 *    16-bit codes of unit vectors (memory_optimized layout).
 *
 * A unit vector u is stored as int16 c[i] = round(u[i] / step), with step
 * its largest magnitude / 32767, plus |u - step * c| (the coding error,
 * rounded up).  For a unit query q, <q, u> = step * <q, c> + <q, u - step c>
 * and by Cauchy-Schwarz the last term is at most |q| |u - step c|, so
 *
 *     1 - step * <q, c>  -  (|q| |u - step c| + rounding)
 *
 * is a true lower bound of the cosine distance the `<=>` operator computes.
 * The scan returns rows in the order of that bound and lets the executor
 * recompute the exact distance and reorder; since the error is about 3e-5
 * for 1024 dimensions, only rows that close together change places.
 */
#include "postgres.h"

#include <float.h>
#include <math.h>

#include "diskann.h"
#include "vector_simd.h"

#define CODE_MAX 32767

/*
 * Floating-point slack of one estimate.  The code's dot product and the
 * operator's kernel (a dot product and two norms) each add dim / 16
 * products per lane in float32 and then the lanes: each sum is off by at
 * most (terms + 4) units of rounding (FLT_EPSILON / 2) times the sum of
 * magnitudes, which is at most 1 for unit vectors.  Four such sums, with
 * room to spare.
 */
static inline float
rounding_slack(int dim)
{
	return (float) (dim / 16 + 16) * 2.5f * FLT_EPSILON;
}

void
diskann_encode(const float4 *unit, int dim, DiskannCodeHead *head, int16 *code)
{
	float		maxabs = 0.0f;
	float		step;
	double		err_sq = 0.0;

	for (int i = 0; i < dim; i++)
		maxabs = Max(maxabs, fabsf(unit[i]));
	step = maxabs > 0.0f ? maxabs / (float) CODE_MAX : 1.0f;
	for (int i = 0; i < dim; i++)
	{
		long		c = lrintf(unit[i] / step);
		double		r;

		c = Max(-CODE_MAX, Min(CODE_MAX, c));
		code[i] = (int16) c;
		r = (double) unit[i] - (double) step * (double) c;
		err_sq += r * r;
	}
	memset(head, 0, sizeof(*head));
	head->step = step;
	/* rounded up so that the bound stays a bound */
	head->err_norm = nextafterf((float) (sqrt(err_sq) * (1.0 + 1e-6)), INFINITY);
}

/* The unit vector a code stands for. */
void
diskann_decode(const DiskannCodeHead *head, const int16 *code, int dim, float4 *out)
{
	for (int i = 0; i < dim; i++)
		out[i] = head->step * (float) code[i];
}

void
diskann_code_query_init(DiskannCodeQuery *cq, const float4 *unit_query, int dim)
{
	double		q_sq = 0.0;

	for (int i = 0; i < dim; i++)
		q_sq += (double) unit_query[i] * unit_query[i];
	cq->dim = dim;
	cq->unit = unit_query;
	cq->q_norm = (float) sqrt(q_sq);
}

/* eight int16 lanes, widened to a v8f */
typedef int16 v8s __attribute__((vector_size(16)));

/* <q, c> over 16 float lanes */
VECTOR_MULTIVERSION_FMA static float
float_code_dot(const float4 *q, const int16 *c, int n)
{
	v8f			s0 = {0},
				s1 = {0};
	float		s = 0.0f;
	int			i = 0;

	for (; i + 16 <= n; i += 16)
	{
		v8f			qa = load8(q + i),
					qb = load8(q + i + 8);
		v8s			ca,
					cb;

		memcpy(&ca, c + i, sizeof(ca));
		memcpy(&cb, c + i + 8, sizeof(cb));
		s0 += qa * __builtin_convertvector(ca, v8f);
		s1 += qb * __builtin_convertvector(cb, v8f);
	}
	for (; i < n; i++)
		s += q[i] * (float) c[i];
	s0 += s1;
	return add_lanes(s, s0);
}

/*
 * Estimated cosine distance between the query and a coded vector; *err gets
 * how far the exact distance can lie from it (either way).
 */
float
diskann_code_distance(const DiskannCodeQuery *cq, const DiskannCodeHead *head,
					  const int16 *code, float *err)
{
	float		dot = head->step * float_code_dot(cq->unit, code, cq->dim);

	*err = cq->q_norm * head->err_norm * (1.0f + 1e-5f) + rounding_slack(cq->dim);
	return 1.0f - dot;
}

/* <a, b> of two codes over 16 float lanes (exact enough to choose edges) */
VECTOR_MULTIVERSION_FMA static float
code_code_dot(const int16 *a, const int16 *b, int n)
{
	v8f			s0 = {0},
				s1 = {0};
	float		s = 0.0f;
	int			i = 0;

	for (; i + 16 <= n; i += 16)
	{
		v8s			aa,
					ab,
					ba,
					bb;

		memcpy(&aa, a + i, sizeof(aa));
		memcpy(&ab, a + i + 8, sizeof(ab));
		memcpy(&ba, b + i, sizeof(ba));
		memcpy(&bb, b + i + 8, sizeof(bb));
		s0 += __builtin_convertvector(aa, v8f) * __builtin_convertvector(ba, v8f);
		s1 += __builtin_convertvector(ab, v8f) * __builtin_convertvector(bb, v8f);
	}
	for (; i < n; i++)
		s += (float) a[i] * (float) b[i];
	s0 += s1;
	return add_lanes(s, s0);
}

/* Estimated cosine distance between two coded vectors (graph upkeep only). */
float
diskann_code_pair_distance(const DiskannCodeHead *a, const int16 *code_a,
						   const DiskannCodeHead *b, const int16 *code_b, int dim)
{
	return 1.0f - code_code_dot(code_a, code_b, dim) * a->step * b->step;
}
