/*
 * vector.c
 *    The `vector` type: text and binary I/O, type modifier (dimensions) and
 *    casts from and to arrays.
 */
#include "postgres.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include "catalog/pg_type.h"
#include "common/shortest_dec.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"

#include "vector.h"

PG_MODULE_MAGIC;

static Vector *
vector_alloc(int dim)
{
	/* Zeroed memory with the varlena length set; every caller then fills all dim elements. */
	Vector	   *v = (Vector *) palloc0(VECTOR_SIZE(dim));

	SET_VARSIZE(v, VECTOR_SIZE(dim));
	v->dim = dim;
	return v;
}

static void
check_dim_count(int dim)
{
	/* Valid dimension counts are 1 to VECTOR_MAX_DIM inclusive. */
	if (dim < 1)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("vector must have at least 1 dimension")));
	if (dim > VECTOR_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));
}

/* A declared width (typmod) of -1 means "any width". */
static void
check_expected_dim(int32 typmod, int dim)
{
	if (typmod != -1 && typmod != dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("expected %d dimensions, not %d", typmod, dim)));
}

static void
check_element(float4 value)
{
	/* The text, binary and array inputs call this for every element, so the vectors they build
	   hold only finite values. */
	if (isnan(value))
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("NaN not allowed in vector")));
	if (isinf(value))
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("infinite value not allowed in vector")));
}

static inline bool
is_space(char c)
{
	/* Besides the space, accepts the same blanks as C isspace in the C locale, '\v' included. */
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static void
syntax_error(const char *lit, const char *detail)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
			 errmsg("invalid input syntax for type vector: \"%s\"", lit),
			 errdetail("%s", detail)));
}

/*
 * The float at p, as strtof reads it (*end just past it, or p when there is
 * no number).  Too large is an error; too small to represent (1e-46) reads
 * as the nearest float, zero, as other float input functions do.
 */
static float4
read_element(const char *p, char **end)
{
	float4		val;

	/* Reset because strtof sets errno only on a range error. */
	errno = 0;
	val = strtof(p, end);
	/* Overflow returns infinity with ERANGE, while underflow sets ERANGE with a small or zero
	   result; isinf tells them apart. A literal "inf" parses without ERANGE and is left to
	   check_element. */
	if (*end != p && errno == ERANGE && isinf(val))
		ereport(ERROR,
				(errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
				 errmsg("\"%.*s\" is out of range for type vector", (int) (*end - p), p)));
	return val;
}

/* A double precision element as the nearest float; too large is an error. */
static float4
narrow_element(double d)
{
	/* Only a finite double too large for float4 errors here. An infinite input passes through and
	   check_element rejects it. */
	float4		val = (float4) d;

	if (isinf(val) && !isinf(d))
		ereport(ERROR,
				(errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
				 errmsg("\"%g\" is out of range for type vector", d)));
	return val;
}

/*
 * Parses "[x1, x2, ...]".  Whitespace is allowed around the brackets and
 * the elements; every element must be a finite float4.
 */
PG_FUNCTION_INFO_V1(vector_in);
Datum
vector_in(PG_FUNCTION_ARGS)
{
	char	   *lit = PG_GETARG_CSTRING(0);
	int32		typmod = PG_GETARG_INT32(2);
	const char *p = lit;
	float4	   *values;
	/* Elements collect in a buffer that doubles from 64 entries, since the count is known only at
	   the closing bracket. */
	int			capacity = 64;
	int			dim = 0;
	Vector	   *result;

	while (is_space(*p))
		p++;
	if (*p != '[')
		syntax_error(lit, "Vector contents must start with \"[\".");
	p++;
	while (is_space(*p))
		p++;
	/* "[]" and "[ ]" report a dimension error, not a syntax error. */
	if (*p == ']')
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("vector must have at least 1 dimension")));

	values = palloc(sizeof(float4) * capacity);
	for (;;)
	{
		char	   *end;
		float4		val;

		while (is_space(*p))
			p++;
		/* strtof would accept a leading sign after blanks only; be strict */
		if (*p == '\0' || *p == ',' || *p == ']')
			syntax_error(lit, "Expected a number.");
		val = read_element(p, &end);
		if (end == p)
			syntax_error(lit, "Expected a number.");
		check_element(val);

		/* The first element beyond VECTOR_MAX_DIM raises the error before the buffer grows again. */
		if (dim == VECTOR_MAX_DIM)
			check_dim_count(dim + 1);
		if (dim == capacity)
		{
			capacity *= 2;
			values = repalloc(values, sizeof(float4) * capacity);
		}
		values[dim++] = val;

		p = end;
		while (is_space(*p))
			p++;
		if (*p == ',')
		{
			p++;
			continue;
		}
		if (*p == ']')
		{
			p++;
			break;
		}
		/* Anything else after an element is rejected, for example "[1 2]" or "[1,2". */
		syntax_error(lit, *p == '\0' ? "Vector contents must end with \"]\"."
					 : "Expected \",\" or \"]\" after an element.");
	}
	while (is_space(*p))
		p++;
	if (*p != '\0')
		syntax_error(lit, "Junk after closing bracket.");

	/* The declared width can be checked only now that the full count is known. */
	check_expected_dim(typmod, dim);
	result = vector_alloc(dim);
	memcpy(result->x, values, sizeof(float4) * dim);
	pfree(values);
	PG_RETURN_VECTOR_P(result);
}

/* Each element in the shortest form that reads back to the same float4. */
PG_FUNCTION_INFO_V1(vector_out);
Datum
vector_out(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	/* Leaves room for each element in its longest shortest form plus a comma, for both brackets
	   and for the terminator. */
	char	   *buf = palloc(v->dim * (FLOAT_SHORTEST_DECIMAL_LEN + 1) + 2);
	char	   *p = buf;

	*p++ = '[';
	for (int i = 0; i < v->dim; i++)
	{
		if (i > 0)
			*p++ = ',';
		/* Writes the digits without a terminator and returns their length, so p moves past them;
		   0.1f prints as "0.1". */
		p += float_to_shortest_decimal_bufn(v->x[i], p);
	}
	*p++ = ']';
	*p = '\0';
	/* Frees the argument only if it was detoasted into a copy. */
	PG_FREE_IF_COPY(v, 0);
	PG_RETURN_CSTRING(buf);
}

PG_FUNCTION_INFO_V1(vector_typmod_in);
Datum
vector_typmod_in(PG_FUNCTION_ARGS)
{
	ArrayType  *ta = PG_GETARG_ARRAYTYPE_P(0);
	int32	   *tl;
	int			n;

	/* For vector(3) this yields n = 1 and tl[0] = 3; the dimension count itself is stored as the
	   typmod. */
	tl = ArrayGetIntegerTypmods(ta, &n);
	if (n != 1)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid type modifier for vector"),
				 errdetail("Exactly one dimension count is expected.")));
	if (tl[0] < 1)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("dimensions for type vector must be at least 1")));
	if (tl[0] > VECTOR_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("dimensions for type vector cannot exceed %d", VECTOR_MAX_DIM)));
	PG_RETURN_INT32(tl[0]);
}

PG_FUNCTION_INFO_V1(vector_typmod_out);
Datum
vector_typmod_out(PG_FUNCTION_ARGS)
{
	int32		typmod = PG_GETARG_INT32(0);

	/* An unconstrained column (-1) prints as plain "vector"; otherwise the count is shown, as in
	   "(3)". */
	if (typmod < 0)
		PG_RETURN_CSTRING(pstrdup(""));
	PG_RETURN_CSTRING(psprintf("(%d)", typmod));
}

/* Binary form: int16 dim, int16 reserved (0), dim float4 values. */
PG_FUNCTION_INFO_V1(vector_recv);
Datum
vector_recv(PG_FUNCTION_ARGS)
{
	StringInfo	buf = (StringInfo) PG_GETARG_POINTER(0);
	int32		typmod = PG_GETARG_INT32(2);
	/* pq_getmsgint reads an unsigned 16-bit value. Above 32767 it turns negative in an int16 and
	   is rejected by check_dim_count. */
	int16		dim = pq_getmsgint(buf, sizeof(int16));
	int16		unused = pq_getmsgint(buf, sizeof(int16));
	Vector	   *result;

	/* The count is checked before it sizes any allocation. */
	check_dim_count(dim);
	check_expected_dim(typmod, dim);
	if (unused != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
				 errmsg("reserved field of binary vector must be zero")));
	result = vector_alloc(dim);
	for (int i = 0; i < dim; i++)
	{
		/* Floats arrive in network byte order, and a message with too few bytes raises an error. */
		result->x[i] = pq_getmsgfloat4(buf);
		check_element(result->x[i]);
	}
	PG_RETURN_VECTOR_P(result);
}

PG_FUNCTION_INFO_V1(vector_send);
Datum
vector_send(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	StringInfoData buf;

	pq_begintypsend(&buf);
	/* The same layout that vector_recv reads: the count, a zero reserved field, then each float. */
	pq_sendint(&buf, v->dim, sizeof(int16));
	pq_sendint(&buf, 0, sizeof(int16));
	for (int i = 0; i < v->dim; i++)
		pq_sendfloat4(&buf, v->x[i]);
	PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

/* Length coercion: vector -> vector(n). */
PG_FUNCTION_INFO_V1(vector_typmod_cast);
Datum
vector_typmod_cast(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	int32		typmod = PG_GETARG_INT32(1);

	/* Only the count is checked; the same vector is returned, and a typmod of -1 accepts any
	   width. */
	check_expected_dim(typmod, v->dim);
	PG_RETURN_VECTOR_P(v);
}

/* real[], double precision[], integer[] and numeric[] -> vector. */
PG_FUNCTION_INFO_V1(array_to_vector);
Datum
array_to_vector(PG_FUNCTION_ARGS)
{
	ArrayType  *arr = PG_GETARG_ARRAYTYPE_P(0);
	int32		typmod = PG_GETARG_INT32(1);
	Oid			elemtype = ARR_ELEMTYPE(arr);
	int16		typlen;
	bool		typbyval;
	char		typalign;
	Datum	   *elems;
	bool	   *nulls;
	int			n;
	Vector	   *result;

	/* An empty array has 0 dimensions and 0 elements, which check_dim_count rejects. */
	if (ARR_NDIM(arr) > 1)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("array must be 1-D")));
	get_typlenbyvalalign(elemtype, &typlen, &typbyval, &typalign);
	deconstruct_array(arr, elemtype, typlen, typbyval, typalign, &elems, &nulls, &n);
	check_dim_count(n);
	check_expected_dim(typmod, n);

	result = vector_alloc(n);
	for (int i = 0; i < n; i++)
	{
		if (nulls[i])
			ereport(ERROR,
					(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
					 errmsg("array must not contain nulls")));
		switch (elemtype)
		{
			case FLOAT4OID:
				result->x[i] = DatumGetFloat4(elems[i]);
				break;
			case FLOAT8OID:
				result->x[i] = narrow_element(DatumGetFloat8(elems[i]));
				break;
			case INT4OID:
				/* Large integers round to the nearest float: 16777217 becomes 16777216. */
				result->x[i] = (float4) DatumGetInt32(elems[i]);
				break;
			case NUMERICOID:
				{
					/* through its text, rounded once, as the text input reads it */
					char	   *text = DatumGetCString(DirectFunctionCall1(numeric_out, elems[i]));
					char	   *end;

					/* A numeric NaN or Infinity arrives as its text, strtof reads it as such, and
					   check_element rejects it. */
					result->x[i] = read_element(text, &end);
					pfree(text);
					break;
				}
			default:
				ereport(ERROR,
						(errcode(ERRCODE_DATATYPE_MISMATCH),
						 errmsg("unsupported array element type %s", format_type_be(elemtype))));
		}
		check_element(result->x[i]);
	}
	PG_RETURN_VECTOR_P(result);
}

/* vector -> real[] */
PG_FUNCTION_INFO_V1(vector_to_float4);
Datum
vector_to_float4(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	Datum	   *elems = palloc(sizeof(Datum) * v->dim);

	for (int i = 0; i < v->dim; i++)
		elems[i] = Float4GetDatum(v->x[i]);
	/* Builds a new 1-D float4 array from the element datums, using int alignment. */
	PG_RETURN_POINTER(construct_array(elems, v->dim, FLOAT4OID, sizeof(float4), true, TYPALIGN_INT));
}
