// The operation table against the contract written out by hand: names, parameter names
// with their letter case, types, directions and order, and results.
#include "contract/operations.h"

#include <gtest/gtest.h>

#include <string>

namespace kdx::contract {
namespace {

// Renders one table entry in the notation of the expected list, so that a difference in number,
// name, letter case, type, direction or order shows as a plain text difference. Operation 24
// becomes "24 ExternalDataStatus(vID: Integer, out ErrorMsg: WideString): Integer".
std::string Signature(const OperationInfo& op) {
  std::string s = std::to_string(op.number) + " " + std::string(op.name) + "(";
  for (size_t i = 0; i < op.params.size(); ++i) {
    const ParamInfo& p = op.params[i];
    // The separator goes before each parameter but the first, so an operation without parameters
    // ends in "()".
    if (i) s += ", ";
    // Input parameters carry no mark; "out" alone tells the direction.
    if (p.direction == Dir::Out) s += "out ";
    s += std::string(p.name) + ": " + TypeName(p.type);
  }
  s += ")";
  // A procedure has no result part, as in "25 ExternalDataCancel(vID: Integer)".
  if (!op.IsProcedure()) s += ": " + std::string(TypeName(op.result));
  return s;
}

TEST(Operations, TableMatchesTheContract) {
  // Position i holds operation i + 1, the numbering that RecordingService relies on when it
  // indexes the table with no - 1. Parameter names keep the contract's uneven letter case, such as
  // vDataname in operation 2 and vDataName in operation 4, and must not be made uniform. Long
  // entries are adjacent literals that the compiler joins, so a comma left out between two entries
  // would merge them.
  const char* expected[] = {
      "1 CheckConnection(): Integer",
      "2 GetStoredProcText(vDataname: String, vStoredprocName: String): String",
      "3 GetDataAndSchema(vDataname: String, vSQL: String, vMaxRows: Integer): Binary",
      "4 GetMSCatalogName(vDataName: String): WideString",
      "5 GetDataAndSchemaEx(vDataname: String, vSQL: String, vMaxRows: Integer, vQueryFuncs: "
      "kdxQueryFuncs): Binary",
      "6 PumpData(vSourceDataName: String, vDestDataName: String, vSourceDatasetSQL: String, "
      "vDestTableName: String, vSourceFields: TDAStringArray, vDestFields: TDAStringArray, "
      "vLimitRecords: Integer): Integer",
      "7 GetAvailableDatabases(): TDAStringArray",
      "8 GetTableNames(vDataname: String): TDAStringArray",
      "9 GetProcedureNames(vDataname: String): TDAStringArray",
      "10 GetViewNames(vDataname: String): TDAStringArray",
      "11 ExecuteSQL(vDataname: String, vSQL: String): Integer",
      "12 ExecuteSQLEx(vDataname: String, vSQL: String, vQueryFuncs: kdxQueryFuncs, vInsertStr: "
      "String): Integer",
      "13 SaveBlobField(vDataName: String, vTableName: String, vFieldName1: String, vFieldName2: "
      "String, vContent1: String, vContent2: Binary): Integer",
      "14 SaveLargeBlobFieldStart(vDataName: String, vTableName: String, vFieldName1: String, "
      "vFieldName2: String, vContent1: String, vContent2Chunk: String, vDataLength: Integer): "
      "BlobPointerArray",
      "15 SaveLargeBlobFieldAddChunk(vDataName: String, vTableName: String, vFieldName2: String, "
      "vContentChunk: String, vOffset: Integer, vBlobPointer: BlobPointerArray, vDataLength: "
      "Integer): Integer",
      "16 SaveTextField(vDataName: String, vTableName: String, vFieldName1: String, vFieldName2: "
      "String, vContent1: String, vContent2: String): Integer",
      "17 ReadLargeTextField(vDataName: String, vTableName: String, vContentFieldName: String, "
      "vReferenceFieldName: String, vReferenceValue: Variant, vStartPos: Integer, vLength: "
      "Integer): Binary",
      "18 GetBlobLength(vDataName: String, vTableName: String, vContentFieldName: String, "
      "vReferenceFieldName: String, vReferenceValue: Variant): Integer",
      "19 TableExists(vDataname: String, vTablename: String): Boolean",
      "20 TestSQL(vDataname: String, vSQL: String): Boolean",
      "21 GetIntegerFromSQL(vDataname: String, vSQL: String): Integer",
      "22 GetValueFromSQL(vDataname: String, vSQL: String): Variant",
      "23 ExternalDataInit(vDataname: String, vAlias: String, vLogin: String, vPassword: String, "
      "vDataRequest: String): Integer",
      "24 ExternalDataStatus(vID: Integer, out ErrorMsg: WideString): Integer",
      "25 ExternalDataCancel(vID: Integer)",
      "26 BespokeDataInit(vClassName: String, vAlias: String, vDataName: String, "
      "vConnectionString: String, vDataRequest: String): Integer",
      "27 BespokeDataStatus(vID: Integer, out vErrMsg: WideString): Integer",
      "28 BespokeDataCancel(vID: Integer)",
  };
  // This has to be an ASSERT: the loop below indexes the list up to kOperationCount and would read
  // past its end if the list were shorter.
  ASSERT_EQ(std::size(expected), kOperationCount);
  for (size_t i = 0; i < kOperationCount; ++i) {
    EXPECT_EQ(Signature(kOperations[i]), expected[i]);
    // Compares addresses, so the lookup must return the table's own entry and not an equal one. It
    // also fails if two operations share a name, since one lookup cannot return both.
    EXPECT_EQ(FindOperation(kOperations[i].name), &kOperations[i]);
  }
  EXPECT_EQ(FindOperation("checkconnection"), nullptr);  // method names are exact
  // An unknown name is reported by a null pointer and not by an exception, so callers have to test
  // the result.
  EXPECT_EQ(FindOperation(""), nullptr);
}

}  // namespace
}  // namespace kdx::contract
