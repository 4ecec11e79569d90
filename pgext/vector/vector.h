/*
 * vector.h
 *    On-disk layout of the `vector` type and the distance kernels shared by
 *    the type's operators and the diskann index access method.
 *
 * The kernels (vector_kernels.c) accumulate in float32 over a fixed number of
 * lanes, which the compiler vectorises.  Both the SQL operators and the index
 * call the same kernels, so an index scan orders rows by bit-for-bit the same
 * distances as `<=>` computes.
 */
#ifndef PGEXT_VECTOR_H
#define PGEXT_VECTOR_H

#include "postgres.h"

#include <math.h>

#define VECTOR_MAX_DIM 16000

typedef struct Vector
{
	int32		vl_len_;		/* varlena header (do not touch directly) */
	int16		dim;			/* number of elements */
	int16		unused;			/* reserved, always zero */
	float4		x[FLEXIBLE_ARRAY_MEMBER];
} Vector;

#define VECTOR_SIZE(dim)		(offsetof(Vector, x) + sizeof(float4) * (dim))
#define DatumGetVector(d)		((Vector *) PG_DETOAST_DATUM(d))
#define PG_GETARG_VECTOR_P(n)	DatumGetVector(PG_GETARG_DATUM(n))
#define PG_RETURN_VECTOR_P(v)	PG_RETURN_POINTER(v)

/* Number of independent float32 partial sums kept by the kernels. */
#define VECTOR_LANES 16

/*
 * vector_kernels.c; each library that uses them links its own copy, hidden so
 * that two loaded libraries never bind to each other's.
 */
#if defined(__GNUC__)
#define VECTOR_KERNEL_API __attribute__((visibility("hidden")))
#else
#define VECTOR_KERNEL_API
#endif

extern VECTOR_KERNEL_API double vector_dot_kernel(const float4 *a, const float4 *b, int n);
extern VECTOR_KERNEL_API double vector_l2_squared_kernel(const float4 *a, const float4 *b, int n);
extern VECTOR_KERNEL_API void vector_cosine_parts(const float4 *a, const float4 *b, int n,
								double *dot, double *norm_a_sq, double *norm_b_sq);

/*
 * Cosine distance from a dot product and the two squared norms.  A zero
 * vector has no direction, so its distance to anything is NaN.  The
 * similarity is clamped to [-1, 1] against rounding.
 */
static inline double
vector_cosine_from_parts(double dot, double norm_a_sq, double norm_b_sq)
{
	double		denom = sqrt(norm_a_sq * norm_b_sq);
	double		sim;

	if (denom == 0.0 || isnan(denom))
		return NAN;
	sim = dot / denom;
	if (sim > 1.0)
		sim = 1.0;
	else if (sim < -1.0)
		sim = -1.0;
	return 1.0 - sim;
}

#endif							/* PGEXT_VECTOR_H */
