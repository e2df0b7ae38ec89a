// The footprint summary and sheet, as the frame places them.
export {
  FootprintSheet as FootprintSheetSlot,
  FootprintSummary as FootprintSummarySlot,
} from "../footprint/FootprintViews";
