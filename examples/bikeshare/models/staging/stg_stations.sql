select
    station_id,
    station_name,
    capacity
from {{ ref('stations') }}
