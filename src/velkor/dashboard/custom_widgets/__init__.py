"""The dashboard's own template widgets: inputs, file upload, tables, panel frame, data processing."""

from velkor.dashboard.custom_widgets.container import PanelContainerWidget
from velkor.dashboard.custom_widgets.inputs import VelkorChipSelect, VelkorMultiSelect, VelkorNumberField, VelkorRangeSlider
from velkor.dashboard.custom_widgets.process import (
    BinningWidget,
    DataProcessWidget,
    EncodingWidget,
    ImputationWidget,
    ScalingWidget,
    SplitAndSampleWidget,
)
from velkor.dashboard.custom_widgets.registry import RegistryWidget
from velkor.dashboard.custom_widgets.table import (
    VelkorDatasetTable,
    VelkorRegisterDataTable,
    VelkorRegisteredDataTable,
    VelkorRegisteredTable,
    VelkorRegisterTable,
    VelkorRowSelectableTable,
    VelkorSelectDatasetTable,
    VelkorSimpleTable,
)
from velkor.dashboard.custom_widgets.upload_inputs import ClientSideFile, VelkorFileInput

__all__ = [
    "BinningWidget",
    "ClientSideFile",
    "DataProcessWidget",
    "EncodingWidget",
    "ImputationWidget",
    "PanelContainerWidget",
    "RegistryWidget",
    "ScalingWidget",
    "SplitAndSampleWidget",
    "VelkorChipSelect",
    "VelkorDatasetTable",
    "VelkorFileInput",
    "VelkorMultiSelect",
    "VelkorNumberField",
    "VelkorRangeSlider",
    "VelkorRegisterDataTable",
    "VelkorRegisteredDataTable",
    "VelkorRegisteredTable",
    "VelkorRegisterTable",
    "VelkorRowSelectableTable",
    "VelkorSelectDatasetTable",
    "VelkorSimpleTable",
]
