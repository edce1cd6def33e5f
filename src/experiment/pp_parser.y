/* Grammar of the pulse-program language with its type rules and code generation. */
%code requires {
#include "experiment/pp_compile_state.h"
// Plain data: the parser may grow its stacks by copying them.
#define PPLTYPE_IS_TRIVIAL 1
}

%define api.pure full
%define api.prefix {pp}
%define api.value.type {SPPValue}
%define api.location.type {SPPLocation}
%locations
%param {SPPScanner* scanner}
%parse-param {SPPCompileState* st}
/* argument_list and statement_list may start either empty or with their first
   element: every such state has a shift/reduce conflict on the tokens that
   begin an element (5 type keywords at the start, 6 statement keywords in
   each of the 5 places a statement list begins). Shifting wins; both parses
   run the same actions, so the choice changes nothing. */
%expect 35

%code {
#include <cstring>

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

namespace {
int pplex(SPPValue* value, SPPLocation* location, SPPScanner* scanner) {
  return scanner->Next(value, location);
}

// Messages name the line of the token where the fault was found; for a
// syntax error that is the look-ahead token, the one that does not fit.
void pperror(SPPLocation* location, SPPScanner*, SPPCompileState* st, const char* message) {
  if (st->HasFatal()) return;  // the compile already ended with its own message
  if (std::strcmp(message, "memory exhausted") == 0) {
    st->ReportParseError(location->first_line, "parser stack overflow");
    return;
  }
  ++st->syntaxErrors;
  st->ReportParseError(location->first_line, message);
}

inline int Base(int32_t type) { return type & ppBaseMask; }

SPPValue Val(int32_t v, int32_t lit = -1) { return SPPValue{v, lit}; }

// A pulse or DETECT argument: pushed, never an array.
void PulseArgument(SPPCompileState* st, int32_t type, bool detect, const SPPLocation& at) {
  st->EmitInstruction(opPush);
  if (type & ppArray) st->ReportParseError(at.first_line, "Arrays are not allowed as a pulse argument");
  if (detect && !(type & ppSignal))
    st->ReportParseError(at.first_line, "Only strings could be an arguments of DETECT command");
}

void CheckArrayElement(SPPCompileState* st, int32_t type, const SPPLocation& at) {
  if (!(type & ppLiteral)) st->ReportParseError(at.first_line, "Array of non static elements");
}
}  // namespace
}

%token IDENT 258 LEFT_PAREN 259 RIGHT_PAREN 260 LEFT_BRACKET 261 RIGHT_BRACKET 262
%token COMMA 263 QVINTEGER 264 QVBOOLEAN 265 QVREAL 266 QVTIME 267 DCONST 268
%token QVSIGNAL 269 EXTERN 270 LITERAL_REAL 271 LITERAL_INT 272 LITERAL_TIME 273
%token LITERAL_BOOL 274 LITERAL_STRING 275 CHANNEL 276 PARALLEL 277 ASM 278 IF 279
%token END 280 ELSE 281 REPEAT 282 GT_OP 283 LT_OP 284 NE_OP 285 EQ_OP 286 GE_OP 287
%token LE_OP 288 ADDRESS_OP 289 AND_OP 290 OR_OP 291 NOT_OP 292 ASSIGN 293 UMINUS 294
%token WAIT 295 DETECT 296 ANYCHAR 297

/* Binary operators share one level and group from the left (the grammar does
   that: their right operand is a primary expression). Unary minus
   takes the operand that follows only, NOT_OP the whole expression. */
%precedence NOT_OP
%precedence OR_OP AND_OP LE_OP GE_OP EQ_OP NE_OP LT_OP GT_OP '+' '-' '*' '/'
%precedence UMINUS

%start ppl

%%

ppl
  : argument_list
      {
        st->arrayLiteral = false;
        if (st->NumberSignals() == 0)
          st->ReportParseError(@1.last_line, "No signals declared. Variable 'a' is reserved for default signal.");
      }
    statement_list
  ;

argument_list
  : %empty
  | argument_list arg_declaration
  | arg_declaration
  ;

arg_declaration
  : type_specifier { st->declType = $1.v + (ppExternal | ppConstant); } declarator_list
  | type_specifier error { st->ReportParseError(@2.first_line, "Mistake in arguments declaration"); }
  ;

type_specifier
  : QVINTEGER { $$ = Val(ppInt); }
  | QVBOOLEAN { $$ = Val(ppBool); }
  | QVREAL    { $$ = Val(ppReal); }
  | QVTIME    { $$ = Val(ppTime); }
  | QVSIGNAL  { $$ = Val(ppSignal); }
  ;

declarator_list
  : declarator_list COMMA declarator
  | declarator
  | declarator error { st->ReportParseError(@2.first_line, "Error in extern variables declaration"); }
  ;

declarator
  : IDENT
      {
        const char* name = st->PooledName($1.v);
        if (st->FindSymbol(name) >= 0)
          st->ReportParseError(@1.first_line, "Redefinition of the argument");
        else
          st->DefineSymbol(name, st->declType);
      }
  ;

statement_list
  : %empty
  | statement_list statement
  | statement
  ;

statement
  : pulse_statement
  | expression_statement
  | selection_statement
  | iteration_statement
  ;

pulse_statement
  : WAIT expression
      {
        if (Base($2.v) != ppTime) {
          st->ReportParseError(@2.first_line, "Non time value in wait operation");
        } else {
          st->EmitInstruction(opPush);
          st->EmitPulseCall(ppCmdWait, 1);
        }
      }
  | DETECT par_list2
      {
        if (st->EmitPulseCall(ppCmdDetect, $2.v))
          st->ReportParseError(@1.first_line, "Number of specified arguments is too big.");
        if ($2.v > st->maxDetectArgs) st->maxDetectArgs = $2.v;
      }
  | IDENT expression
      {
        if (Base($2.v) != ppTime)
          st->ReportParseError(@2.first_line, "Non time value in pulse operation");
        else
          st->EmitInstruction(opPush);
      }
    par_list
      {
        const int command = st->FindPulseCommand(st->PooledName($1.v));
        if (command == ppCmdUnknown)
          st->ReportParseError(@1.first_line, "Unknown pulse command");
        else if (st->EmitPulseCall(command, $4.v + 1))
          st->ReportParseError(@1.first_line, "Number of specified arguments is too big.");
      }
  | PARALLEL { st->EmitInstruction(opParallelBegin); } statement_list END
      { st->EmitInstruction(opParallelEnd); }
  ;

par_list
  : %empty           { $$ = Val(0); }
  | COMMA par_list1  { $$ = $2; }
  | COMMA error      { st->ReportParseError(@2.first_line, "Mistake in pulse command"); $$ = Val(0); }
  ;

par_list1
  : par_list1 COMMA expression { PulseArgument(st, $3.v, false, @3); $$ = Val($1.v + 1); }
  | expression                 { PulseArgument(st, $1.v, false, @1); $$ = Val(1); }
  ;

par_list2
  : par_list2 COMMA expression { PulseArgument(st, $3.v, true, @3); $$ = Val($1.v + 1); }
  | expression                 { PulseArgument(st, $1.v, true, @1); $$ = Val(1); }
  ;

expression_statement
  : IDENT ASSIGN expression
      {
        const char* name = st->PooledName($1.v);
        int i = st->FindSymbol(name);
        // A variable takes the value's type, not where it came from: it is no
        // literal, no argument (it would be bound as one) and not constant.
        if (i < 0) i = st->DefineSymbol(name, $3.v & ~(ppLiteral | ppExternal | ppConstant));
        st->EmitInstruction(opStore, i);
      }
  | IDENT ASSIGN LEFT_BRACKET
      {
        st->arrayLiteral = true;
        const char* name = st->PooledName($1.v);
        if (st->FindSymbol(name) >= 0) {
          st->ReportParseError(@1.first_line, "assignment of array to already defined variable");
          $$ = Val(-1);
        } else {
          $$ = Val(st->AddSymbol(name));
        }
      }
    constants RIGHT_BRACKET
      {
        if ($4.v >= 0) {
          SPPSymbol& a = st->symbols[$4.v];
          a.flags = $5.v | ppArray;
          a.value = static_cast<double>(st->symbols.size() - static_cast<size_t>($4.v) - 1);
        }
        st->arrayLiteral = false;
      }
  ;

constants
  : constants COMMA expression
      {
        CheckArrayElement(st, $3.v, @3);
        if (($3.v & 0xF) != ($1.v & 0xF))
          st->ReportParseError(@3.first_line, "Array of elements with different types");
        $$ = Val($1.v);
      }
  | expression { CheckArrayElement(st, $1.v, @1); $$ = Val($1.v); }
  ;

selection_statement
  : IF expression
      {
        if (Base($2.v) != ppBool) st->ReportParseError(@2.first_line, "Non boolean value in if statement!");
        $$ = Val(static_cast<int32_t>(st->code.size()));
        st->EmitInstruction(opJz, 0);
      }
    statement_list ELSE
      {
        $$ = Val(static_cast<int32_t>(st->code.size()));
        st->EmitInstruction(opJp, 0);
        st->PatchCodeWord(static_cast<size_t>($3.v) + 1, static_cast<int>(st->code.size()));
      }
    statement_list END
      { st->PatchCodeWord(static_cast<size_t>($6.v) + 1, static_cast<int>(st->code.size())); }
  ;

iteration_statement
  : REPEAT
      {
        int i = st->FindSymbol("-1");
        if (i < 0) {
          i = st->DefineSymbol("-1", ppConstant);
          st->symbols[i].value = -1.0;
        }
        $$ = Val(i);
      }
    expression
      {
        if (Base($3.v) != ppInt) st->ReportParseError(@3.first_line, "Non integer value in repeat statement");
        st->EmitInstruction(opPush);
        $$ = Val(static_cast<int32_t>(st->code.size()));
        st->EmitInstruction(opJz, 0);
      }
    statement_list END
      {
        st->EmitInstruction(opLoad, $2.v);
        st->EmitInstruction(opAdd);
        st->EmitInstruction(opPush);
        st->EmitInstruction(opJp, $4.v);
        st->PatchCodeWord(static_cast<size_t>($4.v) + 1, static_cast<int>(st->code.size()));
        st->EmitInstruction(opPop);
      }
  ;

expression
  : primary_expression
  | unary_expression
  | expression binary_ops { st->EmitInstruction(opPush); } primary_expression
      {
        if ($1.v & ppArray) {
          st->ReportParseError(@2.first_line, "Incorrect operation with array");
          $$ = Val($1.v);  // the left operand's type word passes on
        } else {
          const int32_t r = SPPCompileState::OperationResultType($1.v, $2.v, $4.v);
          if (r == -1) {
            st->ReportParseError(@2.first_line, "Incorrect operation");
            $$ = Val($1.v);  // as with arrays: one fault, one message
          } else {
            st->EmitInstruction($2.v);
            $$ = Val(r);
          }
        }
      }
  ;

constant
  : LITERAL_REAL   { $$ = Val(ppLiteral | ppReal, $1.v); }
  | LITERAL_INT    { $$ = Val(ppLiteral | ppInt, $1.v); }
  | LITERAL_TIME   { $$ = Val(ppLiteral | ppTime, $1.v); }
  | LITERAL_BOOL   { $$ = Val(ppLiteral | ppBool, $1.v); }
  | LITERAL_STRING
      {
        SPPSymbol& s = st->symbols[$1.v];
        s.flags = ppLiteral | ppSignal;
        const char* text = s.name.c_str();
        if (*text == '+' || *text == '-') ++text;
        int found = -1;
        for (size_t i = 0; i < st->symbols.size(); ++i) {
          const SPPSymbol& e = st->symbols[i];
          if ((e.flags & ppSignalDecl) == ppSignalDecl && e.name == text) {
            found = static_cast<int>(i);
            break;
          }
        }
        if (found < 0) st->ReportParseError(@1.first_line, "Valid signal was not found in the string.");
        s.signal = found;
        s.value = s.name[0] == '-' ? -1.0 : 1.0;
        $$ = Val(ppLiteral | ppSignal, $1.v);
      }
  ;

primary_expression
  : IDENT
      {
        const int i = st->FindSymbol(st->PooledName($1.v));
        if (i < 0) {
          st->ReportParseError(@1.first_line, "Undefined rvalue");
          $$ = Val(-1);
        } else {
          const int32_t flags = st->symbols[i].flags;
          st->EmitInstruction((flags & ppSignal) ? opMovImm : opLoad, i);
          $$ = Val(flags);
        }
      }
  | IDENT LEFT_PAREN expression RIGHT_PAREN
      {
        const int i = st->FindSymbol(st->PooledName($1.v));
        if (i < 0) st->ReportParseError(@1.first_line, "Undefined rvalue");
        if (Base($3.v) != ppInt) st->ReportParseError(@3.first_line, "Non integer value in array reference");
        if (i < 0) {
          $$ = Val(-1);
        } else {
          const int32_t flags = st->symbols[i].flags;
          st->EmitInstruction(opPush);
          if (flags & ppSignal) {
            st->EmitInstruction(opMovImm, i);
            st->EmitInstruction(opAdd);
          } else {
            st->EmitInstruction(opLoadElement, i);
          }
          $$ = Val(flags & ~ppArray);
        }
      }
  | constant
      {
        if (!st->arrayLiteral)
          st->EmitInstruction(Base($1.v) == ppSignal ? opMovImm : opLoad, $1.lit);
        $$ = Val(st->symbols[$1.lit].flags, $1.lit);
      }
  | LEFT_PAREN expression RIGHT_PAREN { $$ = $2; }
  | type_specifier LEFT_PAREN expression RIGHT_PAREN
      {
        const int target = $1.v, operand = $3.v & 0xF;
        if (target != operand && (target == ppTime || operand == ppTime))
          st->ReportParseError(@1.first_line, "Forbidden type conversion");
        $$ = Val(target);
      }
  ;

binary_ops
  : arythm_ops
  | boolean_ops
  ;

arythm_ops
  : '/' { $$ = Val(opDiv); }
  | '*' { $$ = Val(opMul); }
  | '+' { $$ = Val(opAdd); }
  | '-' { $$ = Val(opSub); }
  ;

boolean_ops
  : OR_OP  { $$ = Val(opOr); }
  | AND_OP { $$ = Val(opAnd); }
  | LE_OP  { $$ = Val(opLe); }
  | GE_OP  { $$ = Val(opGe); }
  | EQ_OP  { $$ = Val(opEq); }
  | NE_OP  { $$ = Val(opNe); }
  | LT_OP  { $$ = Val(opLt); }
  | GT_OP  { $$ = Val(opGt); }
  ;

unary_expression
  : '-' expression %prec UMINUS
      {
        if (Base($2.v) == ppBool)
          st->ReportParseError(@1.first_line, "Sign inversion could not be applied to logical values");
        if ($2.lit >= 0)
          st->symbols[$2.lit].value = -st->symbols[$2.lit].value;  // folded at compile time
        else
          st->EmitInstruction(opInv);
        $$ = $2;
      }
  | NOT_OP expression
      {
        if (Base($2.v) != ppBool)
          st->ReportParseError(@1.first_line, "Logical inversion could not be applied to non logical values");
        st->EmitInstruction(opNot);
        $$ = Val($2.v);
      }
  ;

%%

static_assert(IDENT == ppTokIDENT && COMMA == ppTokCOMMA && LITERAL_STRING == ppTokLITERAL_STRING &&
              UMINUS == ppTokUMINUS && ANYCHAR == ppTokANYCHAR, "token codes of scanner and parser");

int ParseProgram(SPPCompileState& state, std::string_view text) {
  SPPScanner scanner(state, text);
  int result = ppparse(&scanner, &state);
  if (state.operandOverflow) state.ReportParseError("Program is too large");
  if (state.HasFatal()) {
    state.ReportParseError(state.FatalMessage());
    if (result == 0) result = 1;
  }
  return result;
}
