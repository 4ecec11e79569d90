/*
 * diskann_heap.h
 *    A binary heap over a caller's array, generated for one element type.
 *
 * Instantiated like lib/simplehash.h: define the parameters, include this
 * file, and it defines static inline functions and undefines the parameters
 * (so it may be included again for another heap in the same file).
 *
 *   DH_PREFIX        prefix of the function names (e.g. frontier)
 *   DH_ELEMENT_TYPE  type of the elements, copied by value
 *   DH_CONTEXT_TYPE  type of the context handed to DH_BEFORE (optional;
 *                    const void * when not defined)
 *   DH_BEFORE(ctx, a, b)  true when the element *a must come out before the
 *                    element *b.  It need not be a strict order: it is
 *                    evaluated exactly as written below, so ties and
 *                    unordered keys (NaN) go where this code sends them.
 *
 * Generated, for a heap h[0 .. n-1] whose first element comes out first:
 *
 *   void     PREFIX_push(ctx, h, &n, item)    the caller makes room for n + 1
 *   ELEMENT  PREFIX_pop(ctx, h, &n)           n > 0
 *   void     PREFIX_sift_down(ctx, h, n, i)   restores order below i
 *   void     PREFIX_heapify(ctx, h, n)        orders an arbitrary array
 *
 * An element rises while it comes before its parent; sifting down takes the
 * second child only when it comes before the first, and goes on while that
 * child comes before the element.
 */

#ifndef DH_PREFIX
#error "DH_PREFIX must be defined"
#endif
#ifndef DH_ELEMENT_TYPE
#error "DH_ELEMENT_TYPE must be defined"
#endif
#ifndef DH_BEFORE
#error "DH_BEFORE must be defined"
#endif
#ifndef DH_CONTEXT_TYPE
#define DH_CONTEXT_TYPE const void *
#endif

#define DH_MAKE_PREFIX(a) CppConcat(a,_)
#define DH_MAKE_NAME(name) DH_MAKE_NAME_(DH_MAKE_PREFIX(DH_PREFIX),name)
#define DH_MAKE_NAME_(a,b) CppConcat(a,b)

#define DH_PUSH DH_MAKE_NAME(push)
#define DH_POP DH_MAKE_NAME(pop)
#define DH_SIFT_DOWN DH_MAKE_NAME(sift_down)
#define DH_HEAPIFY DH_MAKE_NAME(heapify)

static inline void
DH_PUSH(DH_CONTEXT_TYPE ctx, DH_ELEMENT_TYPE *h, int *n, DH_ELEMENT_TYPE item)
{
	int			i = (*n)++;

	while (i > 0)
	{
		int			parent = (i - 1) / 2;

		if (!DH_BEFORE(ctx, &item, &h[parent]))
			break;
		h[i] = h[parent];
		i = parent;
	}
	h[i] = item;
}

static inline void
DH_SIFT_DOWN(DH_CONTEXT_TYPE ctx, DH_ELEMENT_TYPE *h, int n, int i)
{
	DH_ELEMENT_TYPE item = h[i];

	for (;;)
	{
		int			child = 2 * i + 1;

		if (child >= n)
			break;
		if (child + 1 < n && DH_BEFORE(ctx, &h[child + 1], &h[child]))
			child++;
		if (!DH_BEFORE(ctx, &h[child], &item))
			break;
		h[i] = h[child];
		i = child;
	}
	h[i] = item;
}

static inline DH_ELEMENT_TYPE
DH_POP(DH_CONTEXT_TYPE ctx, DH_ELEMENT_TYPE *h, int *n)
{
	DH_ELEMENT_TYPE top = h[0];

	if (--(*n) > 0)
	{
		h[0] = h[*n];
		DH_SIFT_DOWN(ctx, h, *n, 0);
	}
	return top;
}

static inline void
DH_HEAPIFY(DH_CONTEXT_TYPE ctx, DH_ELEMENT_TYPE *h, int n)
{
	for (int i = n / 2 - 1; i >= 0; i--)
		DH_SIFT_DOWN(ctx, h, n, i);
}

#undef DH_PREFIX
#undef DH_ELEMENT_TYPE
#undef DH_CONTEXT_TYPE
#undef DH_BEFORE
#undef DH_MAKE_PREFIX
#undef DH_MAKE_NAME
#undef DH_MAKE_NAME_
#undef DH_PUSH
#undef DH_POP
#undef DH_SIFT_DOWN
#undef DH_HEAPIFY
