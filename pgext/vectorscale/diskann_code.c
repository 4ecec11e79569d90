/*
 * diskann_code.c
 *    Byte codes of unit vectors (memory_optimized layout).
 *
 * A unit vector u is stored as int8 c[i] = round(u[i] / step), with step
 * its largest magnitude / 127, plus |u - step * c| (the coding error,
 * rounded up).  A query is scored against codes as int16 elements, so the
 * dot product is exact integer arithmetic, and the estimate comes with a
 * bound of its error (diskann_code_distance): about 0.007 for 1024
 * dimensions in the worst case, 0.003 for a query independent of the
 * coding.
 *
 * The walk is steered by the estimates; the scan reads a row's exact vector
 * only once no other row can come before it by these bounds.  A code takes
 * a quarter of the bytes of the vector.
 */
#include "postgres.h"

#include <float.h>
#include <math.h>

#include "diskann.h"

#define CODE_MAX 127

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
diskann_encode(const float4 *unit, int dim, DiskannCodeHead *head, DiskannCodeElem *code)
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
		code[i] = (DiskannCodeElem) c;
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
diskann_decode(const DiskannCodeHead *head, const DiskannCodeElem *code, int dim, float4 *out)
{
	for (int i = 0; i < dim; i++)
		out[i] = head->step * (float) code[i];
}

/*
 * How far, in steps of a code, the error term <q, u - step c> may reach for
 * a query that owes nothing to the coding.  Each of its terms
 * q[i] (u[i] - step c[i]) lies within +-|q[i]| step / 2, and a sum of such
 * independent terms passes K |q| step with probability at most
 * 2 exp(-2 K^2) (Hoeffding): 2.5e-14 for K = 4.  Cauchy-Schwarz's
 * |q| |u - step c| holds for every query, but is sqrt(dim / 12) / K times
 * wider: 2.3 times for 1024 dimensions.  A bound that fails only costs the
 * row it hides (skipped rather than returned out of order), so scans that
 * promise no exact answer take the smaller of the two.
 */
#define PROBABLE_ERROR_STEPS 4.0f

/* The query as int16 elements: the code dot product is then exact integer arithmetic. */
#define QUERY_CODE_MAX 32767

void
diskann_code_query_init(DiskannCodeQuery *cq, const float4 *unit_query, int dim)
{
	double		qhat_sq = 0.0;
	double		err_sq = 0.0;
	float		maxabs = 0.0f;

	for (int i = 0; i < dim; i++)
		maxabs = Max(maxabs, fabsf(unit_query[i]));
	cq->dim = dim;
	cq->probable = false;
	cq->q_step = maxabs > 0.0f ? maxabs / (float) QUERY_CODE_MAX : 1.0f;
	cq->q_code = palloc(sizeof(int16) * dim);
	for (int i = 0; i < dim; i++)
	{
		long		c = Max(-QUERY_CODE_MAX, Min(QUERY_CODE_MAX, lrintf(unit_query[i] / cq->q_step)));
		double		qhat = (double) cq->q_step * (double) c;
		double		r = (double) unit_query[i] - qhat;

		cq->q_code[i] = (int16) c;
		qhat_sq += qhat * qhat;
		err_sq += r * r;
	}
	/* rounded up, so that the bounds stay bounds */
	cq->qhat_norm = nextafterf((float) (sqrt(qhat_sq) * (1.0 + 1e-6)), INFINITY);
	cq->q_err = nextafterf((float) (sqrt(err_sq) * (1.0 + 1e-6)), INFINITY);
}

/*
 * <q, c> of an int16 query and a byte code.  The whole sum needs 64 bits:
 * a flat vector (every element +-1 / sqrt(dim), as sign embeddings are)
 * codes every element at the extreme, and dim x 32767 x 127 passes 2^31
 * from 517 dimensions on.  A SIMD lane adds dim / 16 products, at most
 * 530 million for a page of floats (2,040 dimensions), so the lanes stay
 * 32-bit until they are summed.
 */
static int64
query_code_dot_portable(const int16 *q, const DiskannCodeElem *c, int n)
{
	int64		s = 0;

	for (int i = 0; i < n; i++)
		s += (int32) q[i] * c[i];
	return s;
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

__attribute__((target("avx2")))
static int64
query_code_dot_avx2(const int16 *q, const DiskannCodeElem *c, int n)
{
	__m256i		acc0 = _mm256_setzero_si256();
	__m256i		acc1 = _mm256_setzero_si256();
	int32		lanes0[8];
	int32		lanes1[8];
	int64		s = 0;
	int			i = 0;

	for (; i + 32 <= n; i += 32)
	{
		__m256i		c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (c + i)));
		__m256i		c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (c + i + 16)));
		__m256i		q0 = _mm256_loadu_si256((const __m256i *) (q + i));
		__m256i		q1 = _mm256_loadu_si256((const __m256i *) (q + i + 16));

		acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(q0, c0));
		acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(q1, c1));
	}
	_mm256_storeu_si256((__m256i *) lanes0, acc0);
	_mm256_storeu_si256((__m256i *) lanes1, acc1);
	for (int l = 0; l < 8; l++)
		s += (int64) lanes0[l] + lanes1[l];
	return s + query_code_dot_portable(q + i, c + i, n - i);
}
#endif

static int64
query_code_dot(const int16 *q, const DiskannCodeElem *c, int n)
{
#if defined(__x86_64__) && defined(__GNUC__)
	if (diskann_cpu_has_avx2())
		return query_code_dot_avx2(q, c, n);
#endif
	return query_code_dot_portable(q, c, n);
}

/*
 * Estimated cosine distance between the query q and a coded vector u; *err
 * gets how far the exact distance can lie from it (either way).  With
 * qh = q_step x q_code and uh = step x code:
 *     |<q, u> - <qh, uh>| <= |<q - qh, u>| + |<qh, u - uh>|
 *                         <= q_err |u| + |qh| |u - uh|
 * and the last term is at most PROBABLE_ERROR_STEPS |qh| step when cq is
 * probable.  |u| is 1 up to rounding, which the slack covers.
 */
float
diskann_code_distance(const DiskannCodeQuery *cq, const DiskannCodeHead *head,
					  const DiskannCodeElem *code, float *err)
{
	float		dot = (float) query_code_dot(cq->q_code, code, cq->dim) * cq->q_step * head->step;
	float		code_err = head->err_norm;

	if (cq->probable)
		code_err = Min(code_err, PROBABLE_ERROR_STEPS * head->step);
	*err = (cq->q_err + cq->qhat_norm * code_err) * (1.0f + 1e-5f) + rounding_slack(cq->dim);
	return 1.0f - dot;
}

/* Estimated cosine distance between two coded vectors (graph upkeep only). */
float
diskann_code_pair_distance(const DiskannCodeHead *a, const DiskannCodeElem *code_a,
						   const DiskannCodeHead *b, const DiskannCodeElem *code_b, int dim)
{
	return 1.0f - (float) diskann_int8_dot(code_a, code_b, dim) * a->step * b->step;
}
