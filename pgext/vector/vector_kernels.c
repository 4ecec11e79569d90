/*
 * vector_kernels.c
 *    Float32 distance kernels shared by the `vector` operators and the
 *    diskann index.
 *
 * Every kernel keeps VECTOR_LANES independent float32 partial sums (two
 * eight-float SIMD vectors) and adds them up in a fixed order at the end.
 * Every lane sees the same additions in the same sequence whatever the
 * instruction set: the AVX2 clone and the portable (SSE2) clone give
 * bit-identical results, and so do the fused cosine pass and the separate
 * norm kernel.
 * The operator and the index therefore order rows by exactly the same
 * numbers.  FMA is deliberately not enabled (it would round differently).
 *
 * The functions are built twice (AVX2 and baseline x86-64) and the loader
 * picks one on first call, so the library still loads on any x86-64.
 */
#include "postgres.h"

#include <math.h>

#include "vector.h"
#include "vector_simd.h"

/*
 * Below this (or when not finite) a float32 sum may have lost products to
 * underflow or overflowed: such rare sums are recomputed in double
 * precision, which keeps [3e38] and [1e-30] vectors exact.  The decision
 * depends only on the sum itself, so every kernel takes it alike.
 */
#define FLOAT_SUM_SAFE_MIN 1e-30

static double
dot_double(const float4 *a, const float4 *b, int n)
{
	double		s = 0.0;

	for (int i = 0; i < n; i++)
		s += (double) a[i] * (double) b[i];
	return s;
}

static inline double
checked_sum(float s, const float4 *a, const float4 *b, int n)
{
	if (isfinite(s) && fabsf(s) >= FLOAT_SUM_SAFE_MIN)
		return (double) s;
	return dot_double(a, b, n);
}

/*
 * Sixteen lanes as two 8-float vectors (vector_simd.h), added up in a fixed
 * order.
 */
static inline float
sum_lanes(v8f lo, v8f hi)
{
	return add_lanes(add_lanes(0.0f, lo), hi);
}

VECTOR_MULTIVERSION double
vector_dot_kernel(const float4 *a, const float4 *b, int n)
{
	v8f			lo = {0};
	v8f			hi = {0};
	float		tail = 0.0f;
	int			i = 0;

	for (; i + VECTOR_LANES <= n; i += VECTOR_LANES)
	{
		lo += load8(a + i) * load8(b + i);
		hi += load8(a + i + 8) * load8(b + i + 8);
	}
	for (; i < n; i++)
		tail += a[i] * b[i];
	return checked_sum(sum_lanes(lo, hi) + tail, a, b, n);
}

VECTOR_MULTIVERSION double
vector_l2_squared_kernel(const float4 *a, const float4 *b, int n)
{
	v8f			lo = {0};
	v8f			hi = {0};
	float		tail = 0.0f;
	float		s;
	double		exact = 0.0;
	int			i = 0;

	for (; i + VECTOR_LANES <= n; i += VECTOR_LANES)
	{
		v8f			dl = load8(a + i) - load8(b + i);
		v8f			dh = load8(a + i + 8) - load8(b + i + 8);

		lo += dl * dl;
		hi += dh * dh;
	}
	for (; i < n; i++)
	{
		float		d = a[i] - b[i];

		tail += d * d;
	}
	s = sum_lanes(lo, hi) + tail;
	/* a zero sum may be differences whose squares underflowed ([1e-30] and [0]) */
	if (isfinite(s) && s >= FLOAT_SUM_SAFE_MIN)
		return (double) s;
	for (int k = 0; k < n; k++)
	{
		double		d = (double) a[k] - (double) b[k];

		exact += d * d;
	}
	return exact;
}

/*
 * One pass over both vectors for the cosine distance: the dot product and
 * both squared norms.  Each sum is computed exactly as vector_dot_kernel
 * would compute it alone.
 */
VECTOR_MULTIVERSION void
vector_cosine_parts(const float4 *a, const float4 *b, int n,
					double *dot, double *norm_a_sq, double *norm_b_sq)
{
	v8f			ab_lo = {0},
				ab_hi = {0};
	v8f			aa_lo = {0},
				aa_hi = {0};
	v8f			bb_lo = {0},
				bb_hi = {0};
	float		tab = 0.0f;
	float		taa = 0.0f;
	float		tbb = 0.0f;
	int			i = 0;

	for (; i + VECTOR_LANES <= n; i += VECTOR_LANES)
	{
		v8f			xl = load8(a + i);
		v8f			xh = load8(a + i + 8);
		v8f			yl = load8(b + i);
		v8f			yh = load8(b + i + 8);

		ab_lo += xl * yl;
		ab_hi += xh * yh;
		aa_lo += xl * xl;
		aa_hi += xh * xh;
		bb_lo += yl * yl;
		bb_hi += yh * yh;
	}
	for (; i < n; i++)
	{
		tab += a[i] * b[i];
		taa += a[i] * a[i];
		tbb += b[i] * b[i];
	}
	*dot = checked_sum(sum_lanes(ab_lo, ab_hi) + tab, a, b, n);
	*norm_a_sq = checked_sum(sum_lanes(aa_lo, aa_hi) + taa, a, a, n);
	*norm_b_sq = checked_sum(sum_lanes(bb_lo, bb_hi) + tbb, b, b, n);
}
