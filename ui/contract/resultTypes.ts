// The client's declared answers, read by the TypeScript compiler from
// src/client: what each command function promises, and whether a value the
// native side writes fits the type the page reads it as.
import { resolve } from "node:path";
import ts from "typescript";

export interface ResultTypes {
  // The answer of a client function as the command table names results:
  // "null", "string", "integer", a record name, or either of the last two
  // followed by "[]".
  resultOf(fn: string): string;
  hasRecord(name: string): boolean;
  // Every key of the record `name` the page reads that `sample` leaves out or
  // holds with a kind the key's type does not allow, as "path: problem".
  mismatches(name: string, sample: unknown): string[];
}

function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

export function loadResultTypes(uiRoot: string): ResultTypes {
  const commandsFile = resolve(uiRoot, "src/client/commands.ts");
  const typesFile = resolve(uiRoot, "src/client/types.ts");
  const program = ts.createProgram([commandsFile], {
    strict: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    allowImportingTsExtensions: true,
    noEmit: true,
    skipLibCheck: true,
    types: [],
  });
  const checker = program.getTypeChecker();
  const exportsOf = (file: string) => {
    const source = program.getSourceFile(file);
    const module = source && checker.getSymbolAtLocation(source);
    if (!module) throw new Error(`${file}: not read by the compiler`);
    return new Map(checker.getExportsOfModule(module).map((symbol) => [symbol.name, symbol]));
  };
  const functions = exportsOf(commandsFile);
  const records = exportsOf(typesFile);

  const nameOf = (type: ts.Type): string => {
    if (type.flags & ts.TypeFlags.Null) return "null";
    if (type.flags & ts.TypeFlags.StringLike) return "string";
    if (type.flags & ts.TypeFlags.NumberLike) return "integer";
    if (checker.isArrayType(type)) return `${nameOf(checker.getTypeArguments(type as ts.TypeReference)[0]!)}[]`;
    return (type.aliasSymbol ?? type.getSymbol())?.name ?? checker.typeToString(type);
  };

  const allows = (type: ts.Type, value: unknown): boolean => {
    if (type.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return true;
    if (type.isUnion()) return type.types.some((member) => allows(member, value));
    switch (kindOf(value)) {
      case "null":
        return (type.flags & ts.TypeFlags.Null) !== 0;
      case "string":
        return type.isStringLiteral() ? type.value === value : (type.flags & ts.TypeFlags.String) !== 0;
      case "number":
        return (type.flags & ts.TypeFlags.NumberLike) !== 0;
      case "boolean":
        return (type.flags & ts.TypeFlags.BooleanLike) !== 0;
      case "array":
        return checker.isArrayType(type);
      default:
        return (type.flags & ts.TypeFlags.Object) !== 0 && !checker.isArrayType(type);
    }
  };

  // The union member a value was accepted by, to look inside it.
  const memberFor = (type: ts.Type, value: unknown): ts.Type | undefined =>
    type.isUnion() ? type.types.find((member) => allows(member, value)) : type;

  const check = (type: ts.Type, value: unknown, path: string, out: string[]): void => {
    if (!allows(type, value)) {
      out.push(`${path}: ${kindOf(value)} where the page reads ${checker.typeToString(type)}`);
      return;
    }
    const member = memberFor(type, value);
    if (!member || member.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return;
    if (Array.isArray(value)) {
      const item = checker.getTypeArguments(member as ts.TypeReference)[0]!;
      value.forEach((entry, index) => check(item, entry, `${path}[${index}]`, out));
    } else if (kindOf(value) === "object") {
      const record = value as Record<string, unknown>;
      for (const property of checker.getPropertiesOfType(member)) {
        const key = property.name;
        if (!(key in record)) {
          if (!(property.flags & ts.SymbolFlags.Optional)) out.push(`${path}.${key}: never written`);
          continue;
        }
        check(checker.getTypeOfSymbol(property), record[key], `${path}.${key}`, out);
      }
    }
  };

  return {
    resultOf(fn) {
      const symbol = functions.get(fn);
      if (!symbol) throw new Error(`commands.ts exports no ${fn}`);
      const signature = checker.getSignaturesOfType(checker.getTypeOfSymbol(symbol), ts.SignatureKind.Call)[0];
      if (!signature) throw new Error(`${fn} is not a function`);
      return nameOf(checker.getAwaitedType(signature.getReturnType())!);
    },
    hasRecord(name) {
      return records.has(name);
    },
    mismatches(name, sample) {
      const symbol = records.get(name);
      if (!symbol) return [`types.ts declares no ${name}`];
      const out: string[] = [];
      check(checker.getDeclaredTypeOfSymbol(symbol), sample, name, out);
      return out;
    },
  };
}
