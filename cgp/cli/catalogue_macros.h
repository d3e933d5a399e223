// Expansion helpers for the command table catalogue.def: the C++ types of a
// parameter letter, of a result kind, and parameter lists of 0 to 5 entries.
// Macros only; included wherever a CLI_COMMAND expansion is defined.
#pragma once

#define CLI_RESULT_TYPE_None void
#define CLI_RESULT_TYPE_Data ::cgp::DataSet
#define CLI_RESULT_TYPE_Text ::hlb::string
#define CLI_RESULT_TYPE_Flag bool

// T text, N number, F flag, D data (kind unchecked), D1/D2/D3 data of that kind.
#define CLI_PARAM_TYPE_T const ::hlb::string&
#define CLI_PARAM_TYPE_N int
#define CLI_PARAM_TYPE_F bool
#define CLI_PARAM_TYPE_D const ::cgp::DataSet&
#define CLI_PARAM_TYPE_D1 const ::cgp::DataSet&
#define CLI_PARAM_TYPE_D2 const ::cgp::DataSet&
#define CLI_PARAM_TYPE_D3 const ::cgp::DataSet&

#define CLI_DECLARE_P0()
#define CLI_DECLARE_P1(t1, n1) CLI_PARAM_TYPE_##t1 n1
#define CLI_DECLARE_P2(t1, n1, t2, n2) CLI_PARAM_TYPE_##t1 n1, CLI_PARAM_TYPE_##t2 n2
#define CLI_DECLARE_P3(t1, n1, t2, n2, t3, n3) CLI_DECLARE_P2(t1, n1, t2, n2), CLI_PARAM_TYPE_##t3 n3
#define CLI_DECLARE_P4(t1, n1, t2, n2, t3, n3, t4, n4) \
  CLI_DECLARE_P3(t1, n1, t2, n2, t3, n3), CLI_PARAM_TYPE_##t4 n4
#define CLI_DECLARE_P5(t1, n1, t2, n2, t3, n3, t4, n4, t5, n5) \
  CLI_DECLARE_P4(t1, n1, t2, n2, t3, n3, t4, n4), CLI_PARAM_TYPE_##t5 n5

#define CLI_PASS_P0()
#define CLI_PASS_P1(t1, n1) n1
#define CLI_PASS_P2(t1, n1, t2, n2) n1, n2
#define CLI_PASS_P3(t1, n1, t2, n2, t3, n3) n1, n2, n3
#define CLI_PASS_P4(t1, n1, t2, n2, t3, n3, t4, n4) n1, n2, n3, n4
#define CLI_PASS_P5(t1, n1, t2, n2, t3, n3, t4, n4, t5, n5) n1, n2, n3, n4, n5
