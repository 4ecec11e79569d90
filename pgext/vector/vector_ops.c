/*
 * vector_ops.c
 *    Distances, btree comparison and small accessors of the `vector` type.
 */
#include "postgres.h"

#include <math.h>

#include "fmgr.h"

#include "vector.h"

static void
check_same_dims(const Vector *a, const Vector *b)
{
	/* Every distance function below calls this before its kernel. The kernels take a single
	   length, a->dim, and read that many floats from both arrays. */
	if (a->dim != b->dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("different vector dimensions %d and %d", a->dim, b->dim)));
}

/* `<=>`: 1 - cos(a, b); NaN when either vector is zero. */
PG_FUNCTION_INFO_V1(cosine_distance);
Datum
cosine_distance(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);
	Vector	   *b = PG_GETARG_VECTOR_P(1);
	double		dot;
	double		na;
	double		nb;

	check_same_dims(a, b);
	/* One pass yields the dot product and both squared norms. For [0,0] against [1,0], na is 0, so
	   the denominator is 0 and the result is NaN. */
	vector_cosine_parts(a->x, b->x, a->dim, &dot, &na, &nb);
	PG_RETURN_FLOAT8(vector_cosine_from_parts(dot, na, nb));
}

/* `<->`: Euclidean distance. */
PG_FUNCTION_INFO_V1(l2_distance);
Datum
l2_distance(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);
	Vector	   *b = PG_GETARG_VECTOR_P(1);

	check_same_dims(a, b);
	/* The kernel returns the squared distance and sqrt turns it into a length. For [0,0] against
	   [3,4] the sum is 9 + 16 = 25, giving 5. */
	PG_RETURN_FLOAT8(sqrt(vector_l2_squared_kernel(a->x, b->x, a->dim)));
}

PG_FUNCTION_INFO_V1(inner_product);
Datum
inner_product(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);
	Vector	   *b = PG_GETARG_VECTOR_P(1);

	check_same_dims(a, b);
	/* This is the raw dot product, so a larger value means more similar. For [1,2] and [3,4] it
	   returns 11. */
	PG_RETURN_FLOAT8(vector_dot_kernel(a->x, b->x, a->dim));
}

/* `<#>`: the inner product negated, so that smaller means closer. */
PG_FUNCTION_INFO_V1(vector_negative_inner_product);
Datum
vector_negative_inner_product(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);
	Vector	   *b = PG_GETARG_VECTOR_P(1);

	check_same_dims(a, b);
	/* The same 11 becomes -11, so ascending order ranks the most similar rows first. */
	PG_RETURN_FLOAT8(-vector_dot_kernel(a->x, b->x, a->dim));
}

PG_FUNCTION_INFO_V1(vector_dims);
Datum
vector_dims(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);

	PG_RETURN_INT32(a->dim);
}

PG_FUNCTION_INFO_V1(vector_norm);
Datum
vector_norm(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);

	/* The norm is the square root of the vector's dot product with itself: [3,4] gives 25, then 5. */
	PG_RETURN_FLOAT8(sqrt(vector_dot_kernel(a->x, a->x, a->dim)));
}

/*
 * Total order for btree: element by element, then the shorter vector
 * first.  Elements are never NaN, so plain float comparison is a total order.
 */
static int
vector_cmp_internal(const Vector *a, const Vector *b)
{
	/* The common prefix decides first. For [1,2] against [1,2,0] the prefix is equal, so the
	   shorter vector sorts first and the result is -1. */
	int			n = Min(a->dim, b->dim);

	for (int i = 0; i < n; i++)
	{
		if (a->x[i] < b->x[i])
			return -1;
		if (a->x[i] > b->x[i])
			return 1;
	}
	if (a->dim < b->dim)
		return -1;
	if (a->dim > b->dim)
		return 1;
	return 0;
}

/* c is computed before the detoasted copies are freed, so the result never reads freed memory. */
#define VECTOR_CMP_FUNC(name, expr) \
PG_FUNCTION_INFO_V1(name); \
Datum \
name(PG_FUNCTION_ARGS) \
{ \
	Vector	   *a = PG_GETARG_VECTOR_P(0); \
	Vector	   *b = PG_GETARG_VECTOR_P(1); \
	int			c = vector_cmp_internal(a, b); \
	PG_FREE_IF_COPY(a, 0); \
	PG_FREE_IF_COPY(b, 1); \
	expr; \
}

VECTOR_CMP_FUNC(vector_cmp, PG_RETURN_INT32(c))
VECTOR_CMP_FUNC(vector_eq, PG_RETURN_BOOL(c == 0))
VECTOR_CMP_FUNC(vector_ne, PG_RETURN_BOOL(c != 0))
VECTOR_CMP_FUNC(vector_lt, PG_RETURN_BOOL(c < 0))
VECTOR_CMP_FUNC(vector_le, PG_RETURN_BOOL(c <= 0))
VECTOR_CMP_FUNC(vector_gt, PG_RETURN_BOOL(c > 0))
VECTOR_CMP_FUNC(vector_ge, PG_RETURN_BOOL(c >= 0))
