/*
 * diskann_code.c
 *    One-bit codes of unit vectors (memory_optimized layout).
 *
 * A unit vector u is coded around the mean unit vector c of the index as the
 * signs of u - c, one bit per dimension, plus three floats: |u - c|, the
 * cosine between u - c and its sign vector, and <u, c>.  Following RaBitQ,
 * <u - c, q - c> is estimated as |u - c| * <s / sqrt(d), q - c> / <s / sqrt(d), (u - c) / |u - c|>
 * with s the sign vector; the estimate is unbiased and its error is
 * bounded (with high probability) by
 *     |u - c| |q - c| * EPS0 * sqrt(1 - f^2) / (f sqrt(d - 1)),   f = code_dot,
 * which tells the scan how far behind the estimate an exact distance can be.
 * The query side is quantised to four bits per dimension so that a code is
 * scored with a few popcounts per 64 dimensions.
 */
#include "postgres.h"

#include <math.h>

#include "diskann.h"

/* Confidence multiplier of the error bound (about three standard errors). */
#define CODE_EPS0	1.9f

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define CODE_MULTIVERSION __attribute__((target_clones("popcnt", "default")))
#else
#define CODE_MULTIVERSION
#endif

static inline float
mean_at(const float4 *means, int i)
{
	return means ? means[i] : 0.0f;
}

void
diskann_encode(const float4 *unit, const float4 *means, int dim,
			   DiskannCodeHead *head, uint64 *code)
{
	double		resid_sq = 0.0;
	double		abs_sum = 0.0;
	double		mean_dot = 0.0;
	double		sign_mean = 0.0;
	int			words = (dim + 63) / 64;

	memset(code, 0, sizeof(uint64) * words);
	for (int i = 0; i < dim; i++)
	{
		float		r = unit[i] - mean_at(means, i);

		resid_sq += (double) r * r;
		abs_sum += fabs((double) r);
		mean_dot += (double) unit[i] * mean_at(means, i);
		sign_mean += r > 0.0f ? mean_at(means, i) : -mean_at(means, i);
		if (r > 0.0f)
			code[i / 64] |= UINT64CONST(1) << (i % 64);
	}
	head->resid_norm = (float) sqrt(resid_sq);
	head->code_dot = resid_sq > 0.0 ? (float) (abs_sum / (sqrt(resid_sq) * sqrt((double) dim))) : 1.0f;
	head->mean_dot = (float) mean_dot;
	head->sign_mean_dot = (float) (sign_mean / sqrt((double) dim));
}

/* The unit vector a code stands for: c + |u - c| * s / sqrt(d), renormalised. */
void
diskann_decode(const DiskannCodeHead *head, const uint64 *code,
			   const float4 *means, int dim, float4 *out)
{
	float		step = head->resid_norm / sqrtf((float) dim);
	double		norm_sq = 0.0;

	for (int i = 0; i < dim; i++)
	{
		bool		bit = (code[i / 64] >> (i % 64)) & 1;

		out[i] = mean_at(means, i) + (bit ? step : -step);
		norm_sq += (double) out[i] * out[i];
	}
	if (norm_sq > 0.0)
	{
		float		inv = (float) (1.0 / sqrt(norm_sq));

		for (int i = 0; i < dim; i++)
			out[i] *= inv;
	}
}

void
diskann_code_query_init(DiskannCodeQuery *cq, const float4 *unit_query,
						const float4 *means, int dim)
{
	float		lo = INFINITY;
	float		hi = -INFINITY;
	double		q_sq = 0.0;
	double		mean_q = 0.0;
	double		mean_sq = 0.0;
	double		sum_q = 0.0;
	int			words = (dim + 63) / 64;

	for (int i = 0; i < dim; i++)
	{
		float		r = unit_query[i] - mean_at(means, i);

		lo = Min(lo, r);
		hi = Max(hi, r);
		q_sq += (double) r * r;
		mean_q += (double) unit_query[i] * mean_at(means, i);
		mean_sq += (double) mean_at(means, i) * mean_at(means, i);
	}
	cq->dim = dim;
	cq->words = words;
	cq->lo = lo;
	cq->delta = hi > lo ? (hi - lo) / 15.0f : 1.0f;
	cq->q_norm = (float) sqrt(q_sq);
	cq->mean_q = (float) mean_q;
	cq->mean_sq = (float) mean_sq;
	cq->err_scale = dim > 1 ? cq->q_norm * CODE_EPS0 / sqrtf((float) (dim - 1)) : 0.0f;
	cq->planes = palloc0(sizeof(uint64) * 4 * words);
	for (int i = 0; i < dim; i++)
	{
		float		r = unit_query[i] - mean_at(means, i);
		int			v = (int) lrintf((r - lo) / cq->delta);

		v = Max(0, Min(15, v));
		sum_q += lo + cq->delta * v;
		for (int b = 0; b < 4; b++)
			if (v & (1 << b))
				cq->planes[b * words + i / 64] |= UINT64CONST(1) << (i % 64);
	}
	cq->sum_q = (float) sum_q;
}

/*
 * Estimated cosine distance between the query and a coded vector; *err gets
 * the bound on how far the true distance may be below (or above) it.
 */
CODE_MULTIVERSION float
diskann_code_distance(const DiskannCodeQuery *cq, const DiskannCodeHead *head,
					  const uint64 *code, float *err)
{
	int			words = cq->words;
	const uint64 *p = cq->planes;
	int64		ones = 0;
	int64		weighted = 0;
	float		sum_sel;
	float		sq;
	float		f = Max(head->code_dot, 1e-3f);
	float		ip;

	for (int w = 0; w < words; w++)
	{
		uint64		c = code[w];

		ones += __builtin_popcountll(c);
		weighted += __builtin_popcountll(c & p[w]) +
			2 * __builtin_popcountll(c & p[words + w]) +
			4 * __builtin_popcountll(c & p[2 * words + w]) +
			8 * __builtin_popcountll(c & p[3 * words + w]);
	}
	/* <s, q'> = 2 * sum of q' where the bit is set - sum of q' */
	sum_sel = cq->lo * (float) ones + cq->delta * (float) weighted;
	sq = 2.0f * sum_sel - cq->sum_q;
	ip = head->resid_norm * (sq / sqrtf((float) cq->dim)) / f +
		head->mean_dot + cq->mean_q - cq->mean_sq;
	*err = head->resid_norm * cq->err_scale * sqrtf(Max(0.0f, 1.0f - f * f)) / f;
	return 1.0f - ip;
}

/*
 * Estimated cosine distance between two coded vectors, from the vectors
 * their codes stand for (c + |u - c| s / sqrt(d)): only popcounts.
 */
CODE_MULTIVERSION float
diskann_code_pair_distance(const DiskannCodeHead *a, const uint64 *code_a,
						   const DiskannCodeHead *b, const uint64 *code_b,
						   int dim, float mean_sq)
{
	int			words = (dim + 63) / 64;
	int64		differ = 0;
	float		ab;
	float		aa;
	float		bb;

	for (int w = 0; w < words; w++)
		differ += __builtin_popcountll(code_a[w] ^ code_b[w]);
	ab = mean_sq + a->resid_norm * a->sign_mean_dot + b->resid_norm * b->sign_mean_dot +
		a->resid_norm * b->resid_norm * (1.0f - 2.0f * (float) differ / (float) dim);
	aa = mean_sq + 2.0f * a->resid_norm * a->sign_mean_dot + a->resid_norm * a->resid_norm;
	bb = mean_sq + 2.0f * b->resid_norm * b->sign_mean_dot + b->resid_norm * b->resid_norm;
	if (aa <= 0.0f || bb <= 0.0f)
		return 1.0f;
	return 1.0f - ab / sqrtf(aa * bb);
}
