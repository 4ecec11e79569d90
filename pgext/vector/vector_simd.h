/*
 * vector_simd.h
 *    Eight-lane float32 vectors (GCC vector extensions) and the attributes
 *    that build a function for several instruction sets, shared by the
 *    `vector` kernels and the diskann index's own loops.
 *
 * Each operation on a v8f is the same IEEE operation on every lane whatever
 * instructions a clone uses, so every clone of a function computes the same
 * numbers unless it is allowed to fuse multiplies and adds.
 *
 * A function marked with one of the MULTIVERSION attributes is built for
 * baseline x86-64 and for the named level, and the loader picks one on first
 * call: the library still loads on any x86-64.
 *
 *   VECTOR_MULTIVERSION      AVX2 without FMA: rounding identical to the
 *                            baseline clone (distances a scan returns)
 *   VECTOR_MULTIVERSION_FMA  x86-64-v3, FMA included: rounding may differ
 *                            between clones (estimates, graph building)
 *
 * The helpers are static inline: no vector crosses an ABI boundary, hence
 * -Wpsabi (about passing 32-byte vectors) is off for files including this.
 */
#ifndef PGEXT_VECTOR_SIMD_H
#define PGEXT_VECTOR_SIMD_H

#include "postgres.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VECTOR_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#define VECTOR_MULTIVERSION_FMA __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VECTOR_MULTIVERSION
#define VECTOR_MULTIVERSION_FMA
#endif

typedef float v8f __attribute__((vector_size(32)));

#pragma GCC diagnostic ignored "-Wpsabi"

/* Eight floats from p (any alignment). */
static inline v8f
load8(const float4 *p)
{
	v8f			v;

	memcpy(&v, p, sizeof(v));
	return v;
}

/* s plus the lanes of v, added one by one from the first. */
static inline float
add_lanes(float s, v8f v)
{
	for (int l = 0; l < 8; l++)
		s += v[l];
	return s;
}

#endif							/* PGEXT_VECTOR_SIMD_H */
