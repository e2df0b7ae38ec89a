// Places the frame keeps for parts that are built elsewhere: the footprint
// summary and sheet. Empty until those land; their props are what the frame
// hands them.
import type { ActivationScope } from "../bridge/records";

export interface FootprintProps {
  apps: readonly string[];
  scope: ActivationScope;
}

export function FootprintSummarySlot(_props: FootprintProps & { onOpen: () => void }) {
  return <div className="footprint-summary" />;
}

export function FootprintSheetSlot(_props: FootprintProps & { onClose: () => void }) {
  return null;
}
